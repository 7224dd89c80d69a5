// The library's own gzip stream of some bytes, for fixtures that serve or unpack packages.
#pragma once

#include <string>

// Fails the running test when the library cannot compress data.
std::string gzipOf(const std::string& data);

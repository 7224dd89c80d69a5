// The library's own gzip stream of some bytes, for fixtures that serve or unpack packages.
// Defined here, in each test program, rather than in the support library: a test that links the
// library's objects statically and one that imports them from zephane.dll reach
// zp_zip_compress_data in two different ways on Windows.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "zephane/compress.h"

// Fails the running test when the library cannot compress data.
inline std::string gzipOf(const std::string& data) {
  // Twice the input and a header's worth holds the stream of any input.
  std::string out(data.size() * 2 + 64, '\0');
  int len = static_cast<int>(out.size());
  EXPECT_EQ(0, zp_zip_compress_data(data.data(), static_cast<int>(data.size()), out.data(), &len));
  out.resize(static_cast<size_t>(len));
  return out;
}

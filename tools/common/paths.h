// Paths between the tools' UTF-8 text and std::filesystem. A plain std::string is read by
// std::filesystem in the system's narrow code page, which on Windows need not be UTF-8: the text
// goes through char8_t both ways instead, and back with '/' between folders.
#pragma once

#include <filesystem>
#include <string>

std::filesystem::path pathOf(const std::string& utf8);
// The path as UTF-8 text with '/' between folders.
std::string textOf(const std::filesystem::path& path);

// Where a Windows test program meets the Linux system it runs on under Wine: Linux programs
// (nginx, kill) are started by their Unix path through drive Z:, the Linux root, and they want
// Unix paths in their arguments and files. On Linux itself every path is already a Unix path.
#pragma once

#include <string>

// True in a Windows program running under Wine.
bool underWine();
// The Unix path of a path of this program ("C:/users/me/Temp/x" is
// "/home/me/.wine/drive_c/users/me/Temp/x"); the path itself on Linux; "" when Wine has none.
std::string unixPathOf(const std::string& path);
// This program's path of a Unix path ("/usr/sbin/nginx" is "Z:/usr/sbin/nginx" under Wine); the
// path itself on Linux and on Windows outside Wine.
std::string hostPathOf(const std::string& unixPath);

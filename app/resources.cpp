#include "app/resources.h"

#include <filesystem>

#include "platform/platform.h"

// The installed data folder as seen from the installed programs' folder, set by the build from
// the install layout; the default matches GNUInstallDirs' bin/ and share/.
#ifndef ZP_DATA_FROM_BIN
#define ZP_DATA_FROM_BIN "../share/zephane/"
#endif

namespace {

// The path with its "." and ".." parts worked out on the text alone, '/' between parts. The
// standard library reads a std::string in the system's narrow code page, which on Windows is not
// UTF-8, so the text goes through char8_t.
std::string lexicallyNormal(const std::string& path) {
  const std::u8string normal = std::filesystem::path(std::u8string(path.begin(), path.end()))
                                   .lexically_normal()
                                   .generic_u8string();
  return std::string(normal.begin(), normal.end());
}

}  // namespace

LauncherFolders launcherFolders(const std::string& executableFolder) {
  const LauncherFolders portable{executableFolder, executableFolder};
  if (platformFileReadable(executableFolder + "Resources/cfg.xml")) return portable;
  const std::string data = lexicallyNormal(executableFolder + ZP_DATA_FROM_BIN);
  if (!platformFileReadable(data + "Resources/cfg.xml")) return portable;
  LauncherFolders installed{data, platformDataRoot() + "/Zephane/"};
  platformCreateFolder(installed.writable);
  return installed;
}

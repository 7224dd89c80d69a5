#include "app/resources.h"

#include <filesystem>

#include "platform/platform.h"

// The installed data folder as seen from the installed programs' folder, set by the build from
// the install layout; the default matches GNUInstallDirs' bin/ and share/.
#ifndef ZP_DATA_FROM_BIN
#define ZP_DATA_FROM_BIN "../share/zephane/"
#endif

LauncherFolders launcherFolders(const std::string& executableFolder) {
  const LauncherFolders portable{executableFolder, executableFolder};
  if (platformFileReadable(executableFolder + "Resources/cfg.xml")) return portable;
  const std::string data =
      std::filesystem::path(executableFolder + ZP_DATA_FROM_BIN).lexically_normal().string();
  if (!platformFileReadable(data + "Resources/cfg.xml")) return portable;
  LauncherFolders installed{data, platformDataRoot() + "/Zephane/"};
  platformCreateFolder(installed.writable);
  return installed;
}

#include "engine/common/reserved.h"

#include <cstring>

namespace engine::common {
namespace {

constexpr const char* kCompanions[] = {"", "-journal", "-wal", "-shm"};

bool endsWith(const std::string& text, const char* suffix) {
  size_t n = std::strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// The database itself or one of the files SQLite keeps beside it.
bool isDatabaseFile(const std::string& path, const char* name) {
  if (name == nullptr || *name == '\0') return false;
  for (const char* companion : kCompanions) {
    if (path == std::string(name) + companion) return true;
  }
  return false;
}

}  // namespace

std::string engineFileUse(const std::string& path, const EngineFileNames& names) {
  if (path == "update.xml") return "the update manifest";
  if (isDatabaseFile(path, "temp.sqlite")) return "the release database while it is fetched";
  if (isDatabaseFile(path, names.remote)) return "the local copy of the release database (Remote)";
  if (isDatabaseFile(path, names.local)) return "the installation's state database (Local)";
  if (names.local != nullptr && *names.local != '\0' &&
      path.rfind(std::string(names.local) + kSetAsideSuffix, 0) == 0) {
    return "a set-aside state database";
  }
  if (names.require != nullptr && *names.require != '\0' && path == names.require) {
    return "the required-files archive (Require)";
  }
  if (endsWith(path, ".zpdl")) return "a download temporary";
  size_t slash = path.rfind('/');
  size_t last = slash == std::string::npos ? 0 : slash + 1;
  if (path.find(".zptmp-", last) != std::string::npos) {
    return "a temporary of the engine's file writes";
  }
  if (path.find(".zpkept", last) != std::string::npos) {
    return "a user's file the update moved aside";
  }
  return "";
}

}  // namespace engine::common

/*
 * Decides whether a relative path collides with a name the engine uses, and says for what.
 * engineFileUse tries fixed names first, then the configured ones, then markers inside the name,
 * and returns at the first match. Comparisons are exact, case included.
 */
#include "engine/common/reserved.h"

#include <cstring>
#include <string_view>

namespace engine::common {
namespace {

// The empty entry stands for the database file itself.
constexpr const char* kCompanions[] = {"", "-journal", "-wal", "-shm"};

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  // A text shorter than the prefix compares unequal, so no length test is needed.
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The database itself or one of the files SQLite keeps beside it. Asked for every file of a
// release on every update: no allocation.
bool isDatabaseFile(std::string_view path, const char* name) {
  // An empty name would be a prefix of every path, so it is turned away first. With the name
  // "state.db", the path "state.db-wal" leaves "-wal" and matches, while "state.db2" leaves "2"
  // and does not.
  if (name == nullptr || *name == '\0' || !startsWith(path, name)) return false;
  std::string_view rest = path.substr(std::strlen(name));
  for (const char* companion : kCompanions) {
    if (rest == companion) return true;
  }
  return false;
}

}  // namespace

std::string engineFileUse(std::string_view path, const EngineFileNames& names) {
  if (path == "update.xml") return "the update manifest";
  if (path == "release.json") return "the signed release statement the installation accepted";
  if (path == "update.lock") return "the lock that keeps a second update out";
  // The slash keeps a sibling such as ".zpdownloads" free.
  if (path == ".zpdownload" || startsWith(path, ".zpdownload/")) {
    return "the download folder, where transfers keep what arrived";
  }
  if (isDatabaseFile(path, "temp.sqlite")) return "the release database while it is fetched";
  if (isDatabaseFile(path, names.remote)) return "the local copy of the release database (Remote)";
  if (isDatabaseFile(path, names.local)) return "the installation's state database (Local)";
  // Only the beginning is compared, since the time stamp after the suffix varies.
  if (names.local != nullptr && *names.local != '\0' && startsWith(path, names.local) &&
      startsWith(path.substr(std::strlen(names.local)), kSetAsideSuffix)) {
    return "a set-aside state database";
  }
  if (names.require != nullptr && *names.require != '\0' && path == names.require) {
    return "the required-files archive (Require)";
  }
  if (endsWith(path, ".zpdl")) return "a download temporary";
  // The markers below count only in the last part: "dir/x.zptmp-1" is taken, "x.zptmp-1/file" is
  // not. Without a slash the whole path is the last part.
  size_t slash = path.rfind('/');
  size_t last = slash == std::string_view::npos ? 0 : slash + 1;
  if (path.find(".zptmp-", last) != std::string_view::npos) {
    return "a temporary of the engine's file writes";
  }
  if (path.find(".zpkept", last) != std::string_view::npos) {
    return "a user's file the update moved aside";
  }
  return "";
}

}  // namespace engine::common

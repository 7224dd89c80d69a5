// The end of an update: files the installation recorded that the release no longer has are
// removed, with their state rows and the folders that removing them emptied.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engine/update/run.h"
#include "platform/file_system.h"
#include "runtime/file_kit.h"
#include "zephane/files.h"

namespace engine::update {
namespace {

// Removes the folders above path that are empty now, from the deepest up, never the
// installation folder itself. A folder that still holds anything (a user's own file, a file of
// the release) stops it: only an empty folder can be removed.
void removeEmptiedFolders(const std::string& root, const std::string& path) {
  for (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0;
       slash = path.rfind('/', slash - 1)) {
    if (!platformRemoveFolder(root + path.substr(0, slash))) return;
  }
}

// Removes every empty folder below folder (which ends with '/'), deepest first, then folder
// itself when it is empty then. Links are not followed.
void pruneEmptyFolders(const std::string& folder) {
  std::vector<std::string> subfolders;
  platformListFolder(folder, [&](const char* name, PlatformFileKind) {
    std::string path = folder + name;
    PlatformFileStatus st;
    if (platformLinkStatus(path, &st) && st.kind == PlatformFileKind::kFolder) {
      subfolders.push_back(path + "/");
    }
    return true;
  });
  for (const std::string& sub : subfolders) pruneEmptyFolders(sub);
  (void)platformRemoveFolder(folder);
}

// A free name beside path for what a user kept where the release now needs the name.
std::string keptName(const std::string& path) {
  std::string name = path + kKeptSuffix;
  PlatformFileStatus st;
  for (int n = 2; platformLinkStatus(name, &st); ++n) {
    name = path + kKeptSuffix + "-" + std::to_string(n);
  }
  return name;
}

// Moves the user's file or folder at root + path aside under a free name; false when it stays.
bool moveAside(UpdateRun& run, const std::string& path) {
  std::string from = run.localRoot + path;
  std::string to = keptName(from);
  if (!platformRename(from, to)) {
    run.log.line("install way blocked. path=%s errno=%d\n", from.c_str(), errno);
    return false;
  }
  run.log.line("user files moved aside. path=%s to=%s\n", from.c_str(), to.c_str());
  return true;
}

// Without the release's paths nothing tells the release's own files from the way's.
bool refuseUnread(UpdateRun& run, const std::string& path) {
  run.log.line("item refused: the release's paths cannot be read again. path=%s\n", path.c_str());
  return false;
}

}  // namespace

bool clearWay(UpdateRun& run, const std::string& path, ReleasedPaths& released,
              const RecordedPaths& recorded) {
  const std::string& root = run.localRoot;
  // A file where the release needs a folder: the old release's file goes, a user's is kept
  // aside. One that the release itself has there cannot be both.
  for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    std::string prefix = path.substr(0, slash);
    PlatformFileStatus st;
    if (!platformStatus(root + prefix, &st)) break;  // nothing further down either
    if (st.kind == PlatformFileKind::kFolder) continue;
    const common::PathTable* releasePaths = released.get();
    if (releasePaths == nullptr) return refuseUnread(run, path);
    if (releasePaths->contains(prefix)) {
      run.log.line("item refused: the release has a file %s above it. path=%s\n", prefix.c_str(),
                   path.c_str());
      return false;
    }
    if (recorded.contains(prefix)) {
      if (zp_file_remove((root + prefix).c_str()) != 0) return moveAside(run, prefix);
      run.log.line("stale file in the way removed. path=%s\n", prefix.c_str());
    } else if (!moveAside(run, prefix)) {
      return false;
    }
    break;
  }
  // A folder where the release needs a file: the old release's files in it go, with the folders
  // that leaves empty; whatever else it holds is the user's and is kept aside whole.
  PlatformFileStatus st;
  if (!platformLinkStatus(root + path, &st) || st.kind != PlatformFileKind::kFolder) return true;
  const std::string below = path + "/";
  const common::PathTable* releasePaths = released.get();
  if (releasePaths == nullptr) return refuseUnread(run, path);
  bool releaseBelow = false;
  releasePaths->forEach([&](std::string_view other) {
    releaseBelow = other.compare(0, below.size(), below) == 0;
    return !releaseBelow;
  });
  if (releaseBelow) {
    run.log.line("item refused: the release has files below it. path=%s\n", path.c_str());
    return false;
  }
  zp::walkFolder(root + below, [&](const std::string& relative, const std::string& full,
                                   uint64_t) {
    if (recorded.contains(below + relative) && zp_file_remove(full.c_str()) == 0) {
      run.log.line("stale file in the way removed. path=%s%s\n", below.c_str(), relative.c_str());
    }
    return true;
  });
  pruneEmptyFolders(root + below);
  if (!platformLinkStatus(root + path, &st)) return true;
  return moveAside(run, path);
}

void removeStaleFiles(UpdateRun& run) {
  // Without this run's release list every installed file would look stale: remove nothing.
  if (run.planStatus != ZP_PLAN_OK) return;
  const char* remote = manifestValue(run, "Remote");
  const char* local = manifestValue(run, "Local");
  if (!isSafeName(run.localRoot, remote) || !isSafeName(run.localRoot, local)) return;
  std::string releaseCopy = run.localRoot + remote;
  std::string stateDbPath = run.localRoot + local;
  // The release's paths are held, the state's rows read one at a time against them; only the
  // stale ones are kept, to be removed once the reading is over.
  common::PathTable released;
  common::ReleaseReader release;
  std::string why;
  bool read = zp_file_find(releaseCopy.c_str()) && release.open(releaseCopy.c_str(), &why);
  if (read) {
    released.reserve(size_t(std::max<int64_t>(release.rowCount(), 0)));
    read = release.visit(
        [&](const zp_item& row) {
          released.add(row.path);
          return true;
        },
        &why, nullptr);
  }
  std::vector<std::string> stale;
  read = read && common::visitItems(stateDbPath.c_str(), [&](const zp_item& row) {
    if (!released.contains(row.path)) stale.emplace_back(row.path);
    return true;
  });
  if (!read) {
    run.log.line("stale files kept: the lists cannot be read whole. reason=%s\n", why.c_str());
    return;
  }
  // Planning refused an empty release that is not empty on purpose; this is the last guard.
  if (released.empty() && !common::isMarkedEmpty(releaseCopy.c_str())) return;

  // A path the release still has is its file, whatever digest the state recorded for it.
  common::Connection connection(zp_sqlite_open(stateDbPath.c_str()));
  zp_sqlite* db = connection.get();
  if (db != nullptr) zp_sqlite_begin(db);
  for (const std::string& path : stale) {
    if (!isSafeName(run.localRoot, path.c_str()) || isEngineFile(run, path.c_str())) {
      run.log.line("stale path refused. path=%s\n", path.c_str());
    } else {
      std::string installed = run.localRoot + path;
      PlatformFileStatus st;
      // Only a file: where a folder stands now, it is another release's.
      if (platformLinkStatus(installed, &st) && st.kind != PlatformFileKind::kFolder) {
        if (zp_file_remove(installed.c_str()) != 0) {
          run.log.line("stale file kept. path=%s errno=%d\n", installed.c_str(), errno);
          continue;  // its row stays, so a later update tries again
        }
      }
      removeEmptiedFolders(run.localRoot, path);
    }
    char error[ZP_SQLITE_ERROR_SIZE] = "";
    if (db != nullptr && !common::deleteItem(error, db, path.c_str())) {
      run.log.line("stale row kept. path=%s errmsg=%s\n", path.c_str(), error);
    }
  }
  if (db != nullptr) zp_sqlite_end(db);
}

}  // namespace engine::update

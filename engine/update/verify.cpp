// Checking an installation against the release last installed in it, and forgetting what does
// not match so that the next update fetches it again.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/common/config.h"
#include "engine/common/reserved.h"
#include "engine/update/run.h"
#include "platform/file_system.h"
#include "runtime/barrier.h"
#include "runtime/file_kit.h"
#include "zephane/verify.h"

namespace engine::update {
namespace {

// One reported path with its ZP_VERIFY_ kind. The path is a copy, as extra files have no release
// item to borrow it from.
struct Finding {
  std::string path;
  int kind;
};

// The installation's manifest, released on every way out.
class LocalManifest {
 public:
  explicit LocalManifest(const std::string& path) {
    common::loadConfigFile(&config_, path.c_str());
  }
  ~LocalManifest() { common::releaseConfig(&config_); }
  // A copy would release the same configuration a second time.
  LocalManifest(const LocalManifest&) = delete;
  LocalManifest& operator=(const LocalManifest&) = delete;
  const char* value(const char* key) const { return common::configValue(&config_, key); }

 private:
  // Zeroed, so that the destructor has a defined value to release even if loading filled in
  // nothing.
  zp_config config_{};
};

// Compares sizes first and contents only where sizes agree, then optionally drops the state rows
// of mismatches, and last walks the folder for extra files. Mismatches are not an error: the
// status is still ZP_VERIFY_OK, and the counts and callbacks carry them.
int verify(const char* localRoot, bool forget, zp_verify_file_callback onFile,
           zp_verify_progress_callback onProgress, void* context, zp_verify_result* result) {
  zp_verify_result out{};
  // Every return goes through here, so the caller's result and the returned status agree, even on
  // an early exit.
  auto finish = [&](int status) {
    out.status = status;
    if (result != nullptr) *result = out;
    return status;
  };
  // A null root becomes empty and is turned down below. The root must end with a slash, since
  // paths are appended to it directly.
  const std::string root = localRoot != nullptr ? localRoot : "";
  LocalManifest manifest(root + "update.xml");
  const char* remote = manifest.value("Remote");
  const char* local = manifest.value("Local");
  if (root.empty() || !isSafeName(root, remote) || !isSafeName(root, local)) {
    return finish(ZP_VERIFY_NOT_INSTALLED);
  }
  const std::string releaseCopy = root + remote;
  common::ItemList release(common::itemListCapacity(releaseCopy.c_str()));
  bool cut = false;
  // A list that was cut short is refused too: the release's remaining files would otherwise be
  // reported as extra.
  if (!common::readReleaseItems(releaseCopy.c_str(), release.get(), nullptr, nullptr, &cut) ||
      cut) {
    return finish(ZP_VERIFY_NO_RELEASE_DB);
  }

  // Only what a stat cannot tell is read: a missing file or one of another size is told at once.
  const common::EngineFileNames names{remote, local, manifest.value("Require")};
  std::vector<common::ItemRecord> items;
  // Borrowed pointers into the records that items owns, so items must keep them until checkFiles
  // has returned.
  std::vector<const zp_item*> toRead;
  std::vector<Finding> findings;
  while (zp_queue_size(release.get()) > 0) {
    common::ItemRecord item(static_cast<zp_item*>(zp_queue_pop(release.get())));
    if (!item || !isSafeName(root, item->path) || !common::engineFileUse(item->path, names).empty())
      continue;
    // Counted after the skips, so the totals given to the progress callback cover exactly the
    // files that are checked.
    ++out.files;
    out.bytes += item->capacity;
    items.push_back(std::move(item));
  }
  // By path: the folder's walk below finds the release's files among them, with no second copy
  // of every path.
  std::sort(items.begin(), items.end(),
            [](const common::ItemRecord& a, const common::ItemRecord& b) {
              return std::strcmp(a->path, b->path) < 0;
            });
  // Needs items sorted by strcmp, the order used for the search. The search gives the first path
  // not below the key, hence the equality test: with a and c in the list, b lands on c and is not
  // released.
  auto released = [&items](const std::string& path) {
    auto at = std::lower_bound(items.begin(), items.end(), path,
                               [](const common::ItemRecord& item, const std::string& key) {
                                 return std::strcmp(item->path, key.c_str()) < 0;
                               });
    return at != items.end() && path == (*at)->path;
  };
  // Runs parallel to items; 0 means that no mismatch has been found.
  std::vector<int> kinds(items.size(), 0);
  // Leads from a position in toRead back to items. If items 0 and 2 need reading it holds 0 and 2,
  // so the result checks[1] belongs to kinds[2].
  std::vector<size_t> readIndex;
  for (size_t i = 0; i < items.size(); ++i) {
    PlatformFileStatus st;
    // A folder or other special entry in the file's place counts as missing.
    if (!platformStatus(root + items[i]->path, &st) || st.kind != PlatformFileKind::kRegular) {
      kinds[i] = ZP_VERIFY_MISSING;
    } else if (st.size != items[i]->capacity) {
      kinds[i] = ZP_VERIFY_DIFFERS;
    } else {
      toRead.push_back(items[i].get());
      readIndex.push_back(i);
    }
  }
  // Files settled by size or absence count as done from the start. With 10 files and 3 settled,
  // the second file read reports 5 of 10, and the count can reach the total.
  int64_t skippedBytes = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if (kinds[i] != 0) skippedBytes += items[i]->capacity;
  }
  const int64_t skippedFiles = static_cast<int64_t>(items.size() - toRead.size());
  std::vector<FileCheck> checks = checkFiles(root, toRead, [&](int64_t files, int64_t bytes) {
    if (onProgress != nullptr) {
      onProgress(skippedFiles + files, skippedBytes + bytes, out.files, out.bytes, context);
    }
  });
  for (size_t j = 0; j < checks.size(); ++j) {
    if (checks[j] != FileCheck::kSame) {
      kinds[readIndex[j]] =
          checks[j] == FileCheck::kMissing ? ZP_VERIFY_MISSING : ZP_VERIFY_DIFFERS;
    }
  }
  // Counted only now, because the content check may still have changed a kind.
  for (size_t i = 0; i < items.size(); ++i) {
    if (kinds[i] == ZP_VERIFY_DIFFERS) ++out.differing;
    if (kinds[i] == ZP_VERIFY_MISSING) ++out.missing;
    if (kinds[i] != 0) findings.push_back({items[i]->path, kinds[i]});
  }

  // Runs before the walk adds extra files, so only paths of the release lose their rows. If the
  // state cannot be opened or the transaction begun, forgotten stays 0 and the check goes on.
  if (forget && !findings.empty()) {
    common::Connection state(zp_sqlite_open((root + local).c_str()));
    if (state.get() != nullptr && zp_sqlite_begin(state.get())) {
      for (const Finding& f : findings) {
        if (common::deleteItem(nullptr, state.get(), f.path.c_str())) ++out.forgotten;
      }
      zp_sqlite_end(state.get());
    }
  }

  // The folder's other files: not the release's, and not the engine's own.
  zp::walkFolder(root, [&](const std::string& relative, const std::string&, uint64_t) {
    if (!released(relative) && common::engineFileUse(relative, names).empty()) {
      findings.push_back({relative, ZP_VERIFY_EXTRA});
      ++out.extra;
    }
    return true;
  });
  // By path, so that a list of findings reads (and compares) the same on every machine.
  std::stable_sort(findings.begin(), findings.end(), [](const Finding& a, const Finding& b) {
    // Extra files go last, and within each group the path decides: a missing b.txt comes before an
    // extra a.txt, while missing and differing files are mixed by path.
    return (a.kind == ZP_VERIFY_EXTRA) != (b.kind == ZP_VERIFY_EXTRA) ? b.kind == ZP_VERIFY_EXTRA
                                                                      : a.path < b.path;
  });
  if (onFile != nullptr) {
    // The path belongs to findings, which is gone when this function returns, so a callback that
    // keeps it must copy it.
    for (const Finding& f : findings) onFile(f.path.c_str(), f.kind, context);
  }
  return finish(ZP_VERIFY_OK);
}

}  // namespace
}  // namespace engine::update

ZP_API int updateVerify(const char* local_root, bool forget, zp_verify_file_callback on_file,
                        zp_verify_progress_callback on_progress, void* context,
                        zp_verify_result* result) {
  return zp::guard(ZP_VERIFY_NO_RELEASE_DB, [&] {
    return engine::update::verify(local_root, forget, on_file, on_progress, context, result);
  });
}

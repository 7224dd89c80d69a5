// Whether installed files are the release's: their bytes digested against what the release says
// of them, on every core at once.
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "engine/update/run.h"
#include "runtime/gzip.h"
#include "runtime/work_pool.h"

namespace engine::update {

FileCheck checkFile(const std::string& path, const zp_item* item) {
  // A release that gives the file's own digest is checked with one read of the file; an older
  // release names only its package, so the package is made again, as the maker made it (the
  // same bytes), and digested.
  bool own = item->fileMd5 != nullptr && item->fileMd5[0] != '\0';
  zp::gzip::PackResult packed = zp::gzip::packFile(path.c_str(), !own && item->compress, nullptr);
  if (packed.readError != 0) return FileCheck::kMissing;
  if (static_cast<int64_t>(packed.size) != item->capacity) return FileCheck::kDiffers;
  const std::string& digest = own ? packed.fileDigest : packed.packedDigest;
  const char* want = own ? item->fileMd5 : item->md5;
  return strcasecmp(digest.c_str(), want != nullptr ? want : "") == 0 ? FileCheck::kSame
                                                                      : FileCheck::kDiffers;
}

std::vector<FileCheck> checkFiles(const std::string& root, const std::vector<const zp_item*>& items,
                                  const CheckProgress& progress) {
  std::vector<FileCheck> results(items.size(), FileCheck::kMissing);
  if (items.empty()) return results;
  // The largest files first: a big file started last would leave the other cores idle.
  std::vector<size_t> order(items.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return items[a]->capacity > items[b]->capacity; });
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::atomic<int64_t> filesDone{0}, bytesDone{0};
  // One job per worker, each taking the next file in that order until none is left, rather than
  // a job per file: a queue of 200,000 jobs would hold more than the items themselves.
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t k; (k = next.fetch_add(1)) < order.size();) {
      const size_t i = order[k];
      try {
        results[i] = checkFile(root + items[i]->path, items[i]);
      } catch (...) {
        // Out of memory for this file: it stays unreadable, and the others are still checked.
      }
      int64_t files = filesDone.fetch_add(1) + 1;
      int64_t bytes = bytesDone.fetch_add(std::max<int64_t>(0, items[i]->capacity)) +
                      std::max<int64_t>(0, items[i]->capacity);
      if (progress) progress(files, bytes);
    }
  };
  {
    zp::WorkPool pool(items.size() > 1 ? std::min<size_t>(cores, items.size()) : 0);
    for (unsigned j = 0; j < std::max(1u, pool.threads()); ++j) pool.submit(work);
    pool.waitIdle();
  }
  return results;
}

}  // namespace engine::update

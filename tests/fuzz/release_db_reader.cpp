// The release database reader on any file: it ends quickly whatever the file holds (views,
// endless queries, huge texts), keeps only rows within the path and digest bounds, and what it
// accepts is the item table as SQLite itself reads it, row for row.
#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/common/store.h"
#include "tests/fuzz/fuzz_support.h"
#include "zephane/queue.h"

using namespace engine::common;

namespace {

int stopAfter(void* calls) { return ++*static_cast<int*>(calls) > 100000 ? 1 : 0; }

// The rows of a plain item table, as the reader should take them: path and md5 within bounds, and
// the file table's md5 too when there is one.
bool referenceRows(const std::string& path, size_t limit,
                   std::vector<std::pair<std::string, std::string>>* rows) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return false;
  }
  int calls = 0;
  sqlite3_progress_handler(db, 1000, stopAfter, &calls);
  sqlite3_stmt* s = nullptr;
  sqlite3_stmt* probe = nullptr;
  bool withFile = sqlite3_prepare_v2(db, "select 1 from sqlite_schema where name = 'file' collate nocase",
                                     -1, &probe, nullptr) == SQLITE_OK &&
                  sqlite3_step(probe) == SQLITE_ROW;
  sqlite3_finalize(probe);
  bool ok = sqlite3_prepare_v2(db,
                               withFile ? "select item.path, item.md5, file.md5 from item left join "
                                          "file on file.path = item.path"
                                        : "select path, md5, '' from item",
                               -1, &s, nullptr) == SQLITE_OK;
  while (ok && rows->size() < limit && sqlite3_step(s) == SQLITE_ROW) {
    auto text = [s](int column) {
      const unsigned char* t = sqlite3_column_text(s, column);
      return std::string(t ? reinterpret_cast<const char*>(t) : "",
                         static_cast<size_t>(sqlite3_column_bytes(s, column)));
    };
    std::string p = text(0), m = text(1), f = text(2);
    if (p.size() <= kItemPathLimit && m.size() <= kItemDigestLength &&
        f.size() <= kItemDigestLength && p.find('\0') == std::string::npos &&
        m.find('\0') == std::string::npos && f.find('\0') == std::string::npos) {
      rows->emplace_back(p, m);
    }
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::scratch() + "release.sqlite";
  // A journal an earlier input left beside the file would be rolled into this one.
  for (const char* companion : {"-journal", "-wal", "-shm"}) std::remove((path + companion).c_str());
  FUZZ_CHECK(fuzz::writeFile(path, std::string_view(reinterpret_cast<const char*>(data), size)));
  constexpr int kCapacity = 100;
  zp_queue* items = zp_queue_create(kCapacity);
  std::string why;
  std::vector<std::string> refused;
  bool cut = false;
  bool ok = readReleaseItems(path.c_str(), items, &why, &refused, &cut);
  FUZZ_CHECK(ok || !why.empty());
  for (const std::string& note : refused) FUZZ_CHECK(note.size() < 300);
  std::vector<std::pair<std::string, std::string>> got;
  while (zp_queue_size(items) > 0) {
    zp_item* item = static_cast<zp_item*>(zp_queue_pop(items));
    FUZZ_CHECK(std::string(item->path).size() <= kItemPathLimit);
    FUZZ_CHECK(std::string(item->md5).size() <= kItemDigestLength);
    FUZZ_CHECK(std::string(item->fileMd5).size() <= kItemDigestLength);
    FUZZ_CHECK(item->executable <= 1);
    got.emplace_back(item->path, item->md5);
    freeItem(item);
  }
  zp_queue_destroy(items);
  if (ok) {
    std::vector<std::pair<std::string, std::string>> want;
    FUZZ_CHECK(referenceRows(path, kCapacity, &want));
    FUZZ_CHECK(got == want);
  }
  // Read-only: the file is left as it came.
  FUZZ_CHECK(fuzz::readFile(path).size() == size);
  // The other readers of a release (or a state) database take any file as well; the state check
  // opens it writable (it rolls back what a killed update left), so it comes last.
  int capacity = itemListCapacity(path.c_str());
  FUZZ_CHECK(capacity >= 1 && capacity <= kItemListCapacity);
  (void)isMarkedEmpty(path.c_str());
  (void)stateDatabaseProblem(path.c_str());
  return 0;
}

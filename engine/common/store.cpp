#include "engine/common/store.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zephane/queue.h"
#include "zephane/sqlite.h"
#include "zephane/strings.h"

namespace engine::common {
namespace {

// Leading decimal number of a column text, as the rows were written ("%d"); NULL or no digits
// give 0.
long long leadingNumber(const char* text) {
  return text != nullptr ? std::strtoll(text, nullptr, 10) : 0;
}

const char* column(int count, char** texts, int index) {
  return index < count && texts != nullptr ? texts[index] : nullptr;
}

// Row callback of readItems: columns are taken by position. A full list takes no more rows, but
// the query goes on so that its success still says whether the table could be read.
int appendRow(void* data, int count, char** texts, char** /*names*/) {
  zp_queue* items = static_cast<zp_queue*>(data);
  if (zp_queue_is_full(items)) return 0;
  zp_item* item = newItem(column(count, texts, 0), column(count, texts, 1),
                          static_cast<int>(leadingNumber(column(count, texts, 3))),
                          static_cast<int>(leadingNumber(column(count, texts, 6))),
                          static_cast<int>(leadingNumber(column(count, texts, 7))),
                          static_cast<int32_t>(leadingNumber(column(count, texts, 4))),
                          static_cast<int32_t>(leadingNumber(column(count, texts, 5))));
  if (item != nullptr && !zp_queue_push_back(items, item)) freeItem(item);
  return 0;
}

bool sameItem(void* listed, const void* wanted) {
  const zp_item* a = static_cast<const zp_item*>(listed);
  const zp_item* b = static_cast<const zp_item*>(wanted);
  return zp_strcmp(a->path, b->path) && zp_strcmp(a->md5, b->md5);
}

}  // namespace

zp_item* newItem(const char* path, const char* md5, int require, int compress, int extract,
                 int32_t capacity, int32_t usize) {
  zp_item* item = static_cast<zp_item*>(std::calloc(1, sizeof(zp_item)));
  if (item == nullptr) return nullptr;
  item->path = zp_strcpy(path);
  item->md5 = zp_strcpy(md5);
  if (item->path == nullptr || item->md5 == nullptr) {
    freeItem(item);
    return nullptr;
  }
  item->require = static_cast<uint8_t>(require);
  item->compress = static_cast<uint8_t>(compress);
  item->extract = static_cast<uint8_t>(extract);
  item->capacity = capacity;
  item->usize = usize;
  return item;
}

zp_item* copyItem(const zp_item* item) {
  if (item == nullptr) return nullptr;
  return newItem(item->path, item->md5, item->require, item->compress, item->extract,
                 item->capacity, item->usize);
}

void freeItem(zp_item* item) {
  if (item == nullptr) return;
  zp_free(item->path);
  zp_free(item->md5);
  std::free(item);
}

void freeItems(zp_queue* items) {
  while (zp_queue_size(items) > 0) freeItem(static_cast<zp_item*>(zp_queue_pop(items)));
}

bool createItemTable(zp_sqlite* db) {
  if (db == nullptr) return false;
  return zp_sqlite_create_table(db, ZP_ITEM_TABLE, "path", ZP_SQLITE_TEXT, ZP_SQLITE_PRIMARY_KEY,
                                "md5", ZP_SQLITE_TEXT, 0, "time", ZP_SQLITE_DATETIME, 0, "require",
                                ZP_SQLITE_BOOLEAN, 0, "capacity", ZP_SQLITE_INTEGER, 0, "usize",
                                ZP_SQLITE_INTEGER, 0, "compress", ZP_SQLITE_BOOLEAN, 0, "extract",
                                ZP_SQLITE_BOOLEAN, 0, static_cast<const char*>(nullptr));
}

bool readItems(const char* path, zp_queue* items) {
  if (path == nullptr || items == nullptr) return false;
  zp_sqlite* db = zp_sqlite_open(path);
  if (db == nullptr) return false;
  bool ok = zp_sqlite_fetch_data(db, ZP_ITEM_TABLE, appendRow, items) == 1;
  zp_sqlite_close(db);
  return ok;
}

zp_item* findItem(zp_queue* items, const zp_item* item) {
  if (items == nullptr || item == nullptr) return nullptr;
  void* found = nullptr;
  if (zp_queue_find(items, item, sameItem, &found) < 0) return nullptr;
  return static_cast<zp_item*>(found);
}

bool writeItem(char* error, zp_sqlite* db, const char* path, const char* md5, const char* time,
               int require, int32_t capacity, int32_t usize, int compress, int extract) {
  if (db == nullptr) {
    if (error != nullptr) std::snprintf(error, ZP_SQLITE_ERROR_SIZE, "no database");
    return false;
  }
  return zp_sqlite_update_item(
      error, db, ZP_ITEM_TABLE, "path", ZP_SQLITE_TEXT, path != nullptr ? path : "", "md5",
      ZP_SQLITE_TEXT, md5 != nullptr ? md5 : "", "time", ZP_SQLITE_DATETIME, time, "require",
      ZP_SQLITE_BOOLEAN, require, "capacity", ZP_SQLITE_INTEGER, static_cast<int>(capacity),
      "usize", ZP_SQLITE_INTEGER, static_cast<int>(usize), "compress", ZP_SQLITE_BOOLEAN, compress,
      "extract", ZP_SQLITE_BOOLEAN, extract, static_cast<const char*>(nullptr));
}

void Connection::close() {
  if (db_ != nullptr) zp_sqlite_close(db_);
  db_ = nullptr;
}

ItemList::ItemList(int capacity) : items_(zp_queue_create(capacity)) {}

ItemList::~ItemList() {
  if (items_ == nullptr) return;
  freeItems(items_);
  zp_queue_destroy(items_);
}

}  // namespace engine::common

// The package table of a release or an installation.
//
// A package database is an SQLite file with one table "item", one row per file, created by
// createItemTable with the columns, in this order (rows are read by position):
//   path text primary key   the file's path relative to the installation root, "/" between folders
//   md5 text                the package's MD5 as 32 uppercase hex digits; the package's name on
//                           the server is this digest followed by ".pkg"
//   time datetime           local time the row was written
//   require boolean         1: the file must be in place before the launcher goes on
//   capacity integer        size of the installed file in bytes
//   usize integer           size of the package in bytes; equals capacity for a plain package
//   compress boolean        1: the package is the file as one gzip stream; 0: the file itself
//   extract boolean         the maker's mark, carried along by the update
//
// Item lists are zp_queue lists of zp_item records; whoever holds a list owns its items and
// releases them with freeItems (or each with freeItem).
#pragma once

#include <cstdint>

struct zp_queue;
struct zp_sqlite;

// The name of the package table.
#define ZP_ITEM_TABLE "item"

// One row in memory (the time column is not read).
typedef struct zp_item {
  char* path;  // owned
  char* md5;   // owned
  uint8_t require;
  uint8_t compress;
  uint8_t extract;
  int32_t capacity;
  int32_t usize;
} zp_item;

namespace engine::common {

// A new item holding copies of path and md5 (NULL taken as ""); release with freeItem.
zp_item* newItem(const char* path, const char* md5, int require, int compress, int extract,
                 int32_t capacity, int32_t usize);
// A new copy of item; NULL for NULL.
zp_item* copyItem(const zp_item* item);
// Releases an item and its texts; NULL is ignored.
void freeItem(zp_item* item);
// Pops and releases every item of the list; the list itself stays.
void freeItems(struct zp_queue* items);

// Creates the item table on an open connection, in its own transaction; false when it exists
// already or a transaction is open.
bool createItemTable(struct zp_sqlite* db);
// Reads every row of the item table of the database at path into the list, in query order,
// until the list is full (the rest are not taken). Opens its own connection (a missing file is
// created empty). False when the query failed (no table, not a database); rows appended before
// the failure stay in the list.
bool readItems(const char* path, struct zp_queue* items);
// The list's first item whose path and md5 equal item's exactly (byte for byte), or NULL. The
// result stays the list's.
zp_item* findItem(struct zp_queue* items, const zp_item* item);
// Inserts or replaces the row keyed by path; the time column gets the current local time (the
// time argument is not stored). Texts are stored verbatim, whatever they contain. On failure
// the database's message, cut to 255 bytes, goes to error (256 bytes, may be NULL) and the
// result is false.
bool writeItem(char* error, struct zp_sqlite* db, const char* path, const char* md5,
               const char* time, int require, int32_t capacity, int32_t usize, int compress,
               int extract);

// Closes its connection on every way out of a scope.
class Connection {
 public:
  explicit Connection(zp_sqlite* db) : db_(db) {}
  ~Connection() { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  zp_sqlite* get() const { return db_; }
  void close();

 private:
  zp_sqlite* db_;
};

// An item list that frees its items and itself on every way out of a scope.
class ItemList {
 public:
  explicit ItemList(int capacity);
  ~ItemList();
  ItemList(const ItemList&) = delete;
  ItemList& operator=(const ItemList&) = delete;
  zp_queue* get() const { return items_; }

 private:
  zp_queue* items_;
};

}  // namespace engine::common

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
// A second table "file" says more of some rows, keyed by the same path (a database without it,
// or a path without a row in it, reads as "not said"; readers of the item table alone are not
// disturbed by it):
//   path text primary key   as in item
//   md5 text                MD5 of the installed file itself (for a plain package the package's
//                           digest), 32 uppercase hex digits
//   executable boolean      1: the file's owner may execute it (installed 0755, else 0644)
//
// Item lists are zp_queue lists of zp_item records; whoever holds a list owns its items and
// releases them with freeItems (or each with freeItem).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct zp_queue;
struct zp_sqlite;
struct sqlite3;
struct sqlite3_stmt;

// The name of the package table, and of the table of the files' own digests and modes.
#define ZP_ITEM_TABLE "item"
#define ZP_FILE_TABLE "file"

// One row in memory (the time column is not read), with what the file table says of it.
typedef struct zp_item {
  char* path;     // in the item's own block (newItem), freed with it
  char* md5;      // likewise
  char* fileMd5;  // likewise; "" when the database does not say
  uint8_t require;
  uint8_t compress;
  uint8_t extract;
  uint8_t executable;
  int64_t capacity;
  int64_t usize;
} zp_item;

namespace engine::common {

// A new item holding copies of path, md5 and fileMd5 (NULL taken as ""); release with freeItem.
zp_item* newItem(const char* path, const char* md5, int require, int compress, int extract,
                 int64_t capacity, int64_t usize, const char* fileMd5 = nullptr,
                 int executable = 0);
// A new copy of item; NULL for NULL.
zp_item* copyItem(const zp_item* item);
// Releases an item and its texts; NULL is ignored.
void freeItem(zp_item* item);
struct ItemFree {
  void operator()(zp_item* item) const { freeItem(item); }
};
// One item owned by a scope.
using ItemRecord = std::unique_ptr<zp_item, ItemFree>;
// Pops and releases every item of the list; the list itself stays.
void freeItems(struct zp_queue* items);

// Creates the item table on an open connection, in its own transaction, and the file table when
// it is missing; false when the item table exists already or a transaction is open.
bool createItemTable(struct zp_sqlite* db);
// Reads every row of the item table of the database at path into the list, in query order,
// until the list is full (the query ends there; the rest are not taken, and *cut, when given,
// tells so). Opens its own connection (a missing file is created empty). False when the query
// failed (no table, not a database); rows appended before the failure stay in the list.
bool readItems(const char* path, struct zp_queue* items, bool* cut = nullptr);
// A row as a reader lends it to its visitor: the texts live for the call only (copyItem keeps
// one). The visitor returns false to end the reading there.
using ItemVisitor = std::function<bool(const zp_item& row)>;
// readItems for a visitor instead of a list, so that a caller keeps only what it needs of each
// row: every row of the item table, in query order. False when the query failed (no table, not a
// database); true when the visitor ended it.
bool visitItems(const char* path, const ItemVisitor& visit);
// Why the installation's own package database at path cannot be trusted to say what is
// installed: not a database, or an item or file table of another layout (rows are read by
// position). "" when it is sound or does not exist. Never creates it; a journal a killed run left
// beside it is rolled back (when the file may be written), as every connection does.
std::string stateDatabaseProblem(const char* path);
// Item lists of an update hold every row of a database: no release of ours comes near this
// many files, and one that holds more is refused rather than read in part.
constexpr int kItemListCapacity = 1 << 22;
// The capacity of a list that takes every row of the database at path: its row count and one
// more (so that a reader tells a whole table by a list that did not fill), at most
// kItemListCapacity; 1 when it cannot be counted. Never creates it (a journal beside it is rolled
// back, as by stateDatabaseProblem) and runs none of its SQL.
int itemListCapacity(const char* path);
// The longest path and digest a release row may hold; longer rows are skipped before their texts
// are copied.
constexpr size_t kItemPathLimit = 1023;
constexpr size_t kItemDigestLength = 32;
// At most this many skipped rows are described to the caller.
constexpr size_t kRefusedNotes = 1000;

// Reads a package database that came from elsewhere (a release) into the list, in query order,
// until the list is full (*cut, when given, tells that rows were left). Unlike readItems the file
// is opened read-only and never created, and it is refused unless "item" is a plain table whose
// columns are exactly those above (no view, no virtual table, no generated column, none missing,
// none extra), and so must the file table when there is one; SQLite's limits (texts of at most 1
// MiB, among others) and a cap on its work bound what the read may cost, whatever the file holds.
// Rows whose path is longer than kItemPathLimit or whose md5 is longer than kItemDigestLength, or
// that hold a NUL, are skipped; each is described in *refused (may be NULL) as "path=... md5=...",
// texts cut to 64 bytes for a log line. False, with the reason in *why (may be NULL), when the
// database is refused or cannot be read; rows appended before a failure stay in the list.
bool readReleaseItems(const char* path, struct zp_queue* items, std::string* why,
                      std::vector<std::string>* refused = nullptr, bool* cut = nullptr);
// readReleaseItems in two steps, for a caller that acts on each row as it is read rather than
// holding the list: open checks the database as a whole, visit then lends each row that
// readReleaseItems would take, in the same order.
class ReleaseReader {
 public:
  ReleaseReader() = default;
  ~ReleaseReader();
  ReleaseReader(const ReleaseReader&) = delete;
  ReleaseReader& operator=(const ReleaseReader&) = delete;
  // Opens the database at path read-only and refuses it (false, with the reason in *why) as
  // readReleaseItems does, before any row is read.
  bool open(const char* path, std::string* why);
  // The rows of the item table, skipped ones included; -1 when they cannot be counted.
  int64_t rowCount();
  // Visits the rows of the opened database; rows that are skipped are described in *refused as
  // by readReleaseItems. False, with the reason, when the reading failed part-way; true when it
  // ended or the visitor ended it.
  bool visit(const ItemVisitor& visit, std::string* why, std::vector<std::string>* refused);

 private:
  sqlite3* db_ = nullptr;
  bool withFile_ = false;
  int calls_ = 0;  // SQLite's progress calls, which bound the work of the reading
};
// A release database marks itself as empty on purpose with this SQLite user_version: without the
// mark a release of no rows is taken for a broken one and removes nothing.
constexpr int kEmptyReleaseMark = 0x5a454d50;
// True when the database at path carries kEmptyReleaseMark (read-only; false when unreadable).
bool isMarkedEmpty(const char* path);
// The list's first item whose path and md5 equal item's exactly (byte for byte), or NULL. The
// result stays the list's.
zp_item* findItem(struct zp_queue* items, const zp_item* item);
// Inserts or replaces the row keyed by path; the time column gets the current local time (the
// time argument is not stored). Texts are stored verbatim, whatever they contain. On failure
// the database's message, cut to 255 bytes, goes to error (256 bytes, may be NULL) and the
// result is false.
bool writeItem(char* error, struct zp_sqlite* db, const char* path, const char* md5,
               const char* time, int require, int64_t capacity, int64_t usize, int compress,
               int extract);
// writeItem of every column of item, and its file row (fileMd5, executable) when item has a
// fileMd5, else the file row removed. Error and result as writeItem.
bool recordItem(char* error, struct zp_sqlite* db, const zp_item* item);
// Removes the rows of path from both tables. Error and result as writeItem.
bool deleteItem(char* error, struct zp_sqlite* db, const char* path);

// recordItem for many items, its statements prepared once rather than per row (the update
// commits the rows of a second's installs at once). End it before db is closed.
class RowWriter {
 public:
  explicit RowWriter(struct zp_sqlite* db);
  ~RowWriter();
  RowWriter(const RowWriter&) = delete;
  RowWriter& operator=(const RowWriter&) = delete;
  // As recordItem(error, db, item).
  bool record(char* error, const zp_item* item);

 private:
  bool run(char* error, sqlite3_stmt* statement);
  struct zp_sqlite* db_;
  sqlite3_stmt* item_ = nullptr;
  sqlite3_stmt* file_ = nullptr;
  sqlite3_stmt* noFile_ = nullptr;
  std::string time_;  // one time stamp for the batch: its rows are written within a second
};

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

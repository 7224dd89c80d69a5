#include "engine/common/store.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/sql.h"
#include "platform/file_system.h"
#include "zephane/md5.h"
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

// Row callback of visitItems: columns are taken by position, the texts lent to the visitor for
// the call. A visitor that has seen enough ends the query.
struct RowVisit {
  const ItemVisitor* visit = nullptr;
  bool withFile = false;  // the last two columns are the file table's md5 and executable
  bool ended = false;
  std::exception_ptr thrown;
};

int visitRow(void* data, int count, char** texts, char** /*names*/) {
  RowVisit* sink = static_cast<RowVisit*>(data);
  int itemColumns = sink->withFile ? count - 2 : count;
  auto at = [&](int index) {
    const char* text = index < itemColumns ? column(count, texts, index) : nullptr;
    return const_cast<char*>(text != nullptr ? text : "");
  };
  zp_item row{};
  row.path = at(0);
  row.md5 = at(1);
  const char* fileMd5 = sink->withFile ? column(count, texts, count - 2) : nullptr;
  row.fileMd5 = const_cast<char*>(fileMd5 != nullptr ? fileMd5 : "");
  row.require = static_cast<uint8_t>(leadingNumber(at(3)));
  row.compress = static_cast<uint8_t>(leadingNumber(at(6)));
  row.extract = static_cast<uint8_t>(leadingNumber(at(7)));
  row.executable = static_cast<uint8_t>(
      sink->withFile && static_cast<int>(leadingNumber(column(count, texts, count - 1))) != 0);
  row.capacity = leadingNumber(at(4));
  row.usize = leadingNumber(at(5));
  // Nothing thrown may cross SQLite's C frames: it is carried past them and thrown again.
  try {
    if ((*sink->visit)(row)) return 0;
  } catch (...) {
    sink->thrown = std::current_exception();
  }
  sink->ended = true;
  return 1;
}

// A visitor that appends copies to a list until it is full; one row more tells whether the
// table held more than the list could take.
struct ListFill {
  zp_queue* items;
  bool cut = false;
  bool operator()(const zp_item& row) {
    if (zp_queue_is_full(items)) {
      cut = true;
      return false;
    }
    zp_item* item = copyItem(&row);
    if (item != nullptr && !zp_queue_push_back(items, item)) freeItem(item);
    return true;
  }
};

bool sameItem(void* listed, const void* wanted) {
  const zp_item* a = static_cast<const zp_item*>(listed);
  const zp_item* b = static_cast<const zp_item*>(wanted);
  return zp_strcmp(a->path, b->path) && zp_strcmp(a->md5, b->md5);
}

}  // namespace

zp_item* newItem(const char* path, const char* md5, int require, int compress, int extract,
                 int64_t capacity, int64_t usize, const char* fileMd5, int executable) {
  // One block holds the item and its three texts: an installation of a few hundred thousand
  // files keeps that many items at once, and four allocations each cost more than the texts.
  const char* texts[] = {path ? path : "", md5 ? md5 : "", fileMd5 ? fileMd5 : ""};
  size_t lengths[3];
  size_t total = sizeof(zp_item);
  for (int i = 0; i < 3; ++i) {
    lengths[i] = std::strlen(texts[i]);
    total += lengths[i] + 1;
  }
  auto* item = static_cast<zp_item*>(std::malloc(total));
  if (item == nullptr) return nullptr;
  char* cursor = reinterpret_cast<char*>(item + 1);
  char* copies[3];
  for (int i = 0; i < 3; ++i) {
    copies[i] = cursor;
    std::memcpy(cursor, texts[i], lengths[i] + 1);
    cursor += lengths[i] + 1;
  }
  item->path = copies[0];
  item->md5 = copies[1];
  item->fileMd5 = copies[2];
  item->require = static_cast<uint8_t>(require);
  item->compress = static_cast<uint8_t>(compress);
  item->extract = static_cast<uint8_t>(extract);
  item->executable = static_cast<uint8_t>(executable != 0);
  item->capacity = capacity;
  item->usize = usize;
  return item;
}

zp_item* copyItem(const zp_item* item) {
  if (item == nullptr) return nullptr;
  return newItem(item->path, item->md5, item->require, item->compress, item->extract,
                 item->capacity, item->usize, item->fileMd5, item->executable);
}

void freeItem(zp_item* item) { std::free(item); }  // the texts live in the item's block

void freeItems(zp_queue* items) {
  while (zp_queue_size(items) > 0) freeItem(static_cast<zp_item*>(zp_queue_pop(items)));
}

namespace {

// Whether db has a table (or anything else) of this name.
bool hasTable(sqlite3* db, const char* name) {
  sqlite3_stmt* statement = nullptr;
  bool found = false;
  if (sqlite3_prepare_v2(db, "select 1 from sqlite_schema where name = ?1 collate nocase", -1,
                         &statement, nullptr) == SQLITE_OK &&
      sqlite3_bind_text(statement, 1, name, -1, SQLITE_STATIC) == SQLITE_OK) {
    found = sqlite3_step(statement) == SQLITE_ROW;
  }
  sqlite3_finalize(statement);
  return found;
}

}  // namespace

bool createItemTable(zp_sqlite* db) {
  if (db == nullptr) return false;
  bool created = zp_sqlite_create_table(
      db, ZP_ITEM_TABLE, "path", ZP_SQLITE_TEXT, ZP_SQLITE_PRIMARY_KEY, "md5", ZP_SQLITE_TEXT, 0,
      "time", ZP_SQLITE_DATETIME, 0, "require", ZP_SQLITE_BOOLEAN, 0, "capacity", ZP_SQLITE_INTEGER,
      0, "usize", ZP_SQLITE_INTEGER, 0, "compress", ZP_SQLITE_BOOLEAN, 0, "extract",
      ZP_SQLITE_BOOLEAN, 0, static_cast<const char*>(nullptr));
  // Databases made before the file table existed get it on their next use.
  if (!hasTable(db->db, ZP_FILE_TABLE)) {
    (void)zp_sqlite_create_table(db, ZP_FILE_TABLE, "path", ZP_SQLITE_TEXT, ZP_SQLITE_PRIMARY_KEY,
                                 "md5", ZP_SQLITE_TEXT, 0, "executable", ZP_SQLITE_BOOLEAN, 0,
                                 static_cast<const char*>(nullptr));
  }
  return created;
}

bool visitItems(const char* path, const ItemVisitor& visit) {
  if (path == nullptr) return false;
  zp_sqlite* db = zp_sqlite_open(path);
  if (db == nullptr) return false;
  RowVisit sink;
  sink.visit = &visit;
  sink.withFile = hasTable(db->db, ZP_FILE_TABLE);
  // item.* keeps the item columns at their positions whatever the table's layout.
  const char* sql = sink.withFile ? "select item.*, file.md5, file.executable from item "
                                    "left join file on file.path = item.path"
                                  : "select * from item";
  // A query the visitor ended still read the table.
  bool ok = zp_sqlite_execute_sql(db, sql, visitRow, &sink, nullptr) || sink.ended;
  zp_sqlite_close(db);
  if (sink.thrown) std::rethrow_exception(sink.thrown);
  return ok;
}

bool readItems(const char* path, zp_queue* items, bool* cut) {
  if (cut != nullptr) *cut = false;
  if (items == nullptr) return false;
  ListFill fill{items};
  bool ok = visitItems(path, [&fill](const zp_item& row) { return fill(row); });
  if (cut != nullptr) *cut = fill.cut;
  return ok;
}

namespace {

// The columns of the item table, in their order; a release database must have exactly these.
constexpr const char* kItemColumns[] = {"path",     "md5",   "time",     "require",
                                        "capacity", "usize", "compress", "extract"};
constexpr int kItemColumnCount = 8;

// The work SQLite may do for one release database: progress calls come every kProgressStep
// virtual machine steps, and the reading gives up after kProgressCalls of them (a few seconds at
// most, however the file is made). A release of a million rows needs far less.
constexpr int kProgressStep = 1000;
constexpr int kProgressCalls = 200000;

int countProgress(void* data) {
  int* calls = static_cast<int*>(data);
  return ++*calls > kProgressCalls ? 1 : 0;
}

bool fail(std::string* why, const std::string& reason) {
  if (why != nullptr) *why = reason;
  return false;
}

// The file table's columns, in their order.
constexpr const char* kFileColumns[] = {"path", "md5", "executable"};
constexpr int kFileColumnCount = 3;

// A table of a package database must be a plain table with exactly the expected columns.
bool checkTable(sqlite3* db, const char* name, const char* const* columns, int columnCount,
                std::string* why) {
  switch (tableShape(db, name, columns, columnCount)) {
    case TableShape::kPlain: return true;
    case TableShape::kNotADatabase:
      return fail(why, std::string("not a database: ") + sqlite3_errmsg(db));
    case TableShape::kUnreadable:
      return fail(why, std::string("schema unreadable: ") + sqlite3_errmsg(db));
    case TableShape::kNotPlain: return fail(why, std::string(name) + " is not a plain table");
    case TableShape::kOtherColumns: break;
  }
  return fail(why, std::string(name) + " columns differ from the package table's");
}

// The item table, and the file table when the database has one.
bool checkTables(sqlite3* db, bool* withFile, std::string* why) {
  if (!checkTable(db, ZP_ITEM_TABLE, kItemColumns, kItemColumnCount, why)) return false;
  *withFile = hasTable(db, ZP_FILE_TABLE);
  return !*withFile || checkTable(db, ZP_FILE_TABLE, kFileColumns, kFileColumnCount, why);
}

// The column's text when it holds at most limit bytes; NULL for SQL NULL; false when longer.
// The length is asked before the text is copied.
bool boundedText(sqlite3_stmt* statement, int column, size_t limit, std::string* out) {
  if (sqlite3_column_type(statement, column) == SQLITE_NULL) {
    out->clear();
    return true;
  }
  int bytes = sqlite3_column_bytes(statement, column);
  if (bytes < 0 || static_cast<size_t>(bytes) > limit) return false;
  const unsigned char* text = sqlite3_column_text(statement, column);
  out->assign(text != nullptr ? reinterpret_cast<const char*>(text) : "",
              static_cast<size_t>(bytes));
  // A text with a NUL inside would name another file than the row says.
  return out->find('\0') == std::string::npos;
}

// A text for a log line: short texts as they are, longer ones cut, with their length; bytes
// that would break a line are shown as '?'.
std::string shown(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  size_t bytes = static_cast<size_t>(std::max(0, sqlite3_column_bytes(statement, column)));
  std::string out(text != nullptr ? reinterpret_cast<const char*>(text) : "",
                  std::min<size_t>(bytes, 64));
  for (char& c : out) c = static_cast<unsigned char>(c) < 0x20 ? '?' : c;
  if (bytes > out.size()) out += "...(" + std::to_string(bytes) + " bytes)";
  return out;
}

}  // namespace

ReleaseReader::~ReleaseReader() { sqlite3_close_v2(db_); }

bool ReleaseReader::open(const char* path, std::string* why) {
  sqlite3_close_v2(db_);
  db_ = nullptr;
  calls_ = 0;
  if (path == nullptr) return fail(why, "no database");
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path, &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  SqlConnection db(raw);
  if (rc != SQLITE_OK) {
    return fail(why, std::string("cannot open: ") + (raw ? sqlite3_errmsg(raw) : "no memory"));
  }
  // No SQL from the file may call back into this program or write anything, and no value or
  // statement may grow past what a package row needs.
  hardenConnection(raw);
  sqlite3_progress_handler(raw, kProgressStep, countProgress, &calls_);

  if (!checkTables(raw, &withFile_, why)) return false;
  // A damaged file can end a scan early as if the table ended there, and a list cut short would
  // make files look stale: every page is checked before any row is taken.
  SqlStatement check = prepareSql(raw, "pragma quick_check(1)");
  rc = check ? sqlite3_step(check.get()) : SQLITE_ERROR;
  const unsigned char* verdict = rc == SQLITE_ROW ? sqlite3_column_text(check.get(), 0) : nullptr;
  if (verdict == nullptr || std::strcmp(reinterpret_cast<const char*>(verdict), "ok") != 0) {
    if (calls_ > kProgressCalls) return fail(why, "reading took too long");
    return fail(
        why, std::string("damaged: ") + (verdict != nullptr ? reinterpret_cast<const char*>(verdict)
                                                            : sqlite3_errmsg(raw)));
  }
  check.reset();
  db_ = db.release();
  return true;
}

int64_t ReleaseReader::rowCount() {
  if (db_ == nullptr) return -1;
  SqlStatement count = prepareSql(db_, "select count(*) from item");
  if (!count || sqlite3_step(count.get()) != SQLITE_ROW) return -1;
  return sqlite3_column_int64(count.get(), 0);
}

bool ReleaseReader::visit(const ItemVisitor& visit, std::string* why,
                          std::vector<std::string>* refused) {
  if (refused != nullptr) refused->clear();
  if (db_ == nullptr) return fail(why, "no database");
  SqlStatement rows =
      prepareSql(db_, withFile_ ? "select item.path, item.md5, item.require, "
                                  "item.capacity, item.usize, item.compress, "
                                  "item.extract, file.md5, file.executable from item "
                                  "left join file on file.path = item.path"
                                : "select path, md5, require, capacity, usize, "
                                  "compress, extract, '', 0 from item");
  if (!rows) return fail(why, std::string("item unreadable: ") + sqlite3_errmsg(db_));
  std::string itemPath, md5, fileMd5;
  int rc;
  while ((rc = sqlite3_step(rows.get())) == SQLITE_ROW) {
    sqlite3_stmt* row = rows.get();
    if (!boundedText(row, 0, kItemPathLimit, &itemPath) ||
        !boundedText(row, 1, kItemDigestLength, &md5) ||
        !boundedText(row, 7, kItemDigestLength, &fileMd5)) {
      if (refused != nullptr && refused->size() < kRefusedNotes) {
        refused->push_back("path=" + shown(row, 0) + " md5=" + shown(row, 1));
      }
      continue;
    }
    auto number = [row](int column) { return sqlite3_column_int64(row, column); };
    zp_item view{};
    view.path = itemPath.data();
    view.md5 = md5.data();
    view.fileMd5 = fileMd5.data();
    view.require = static_cast<uint8_t>(number(2) & 0xff);
    view.compress = static_cast<uint8_t>(number(5) & 0xff);
    view.extract = static_cast<uint8_t>(number(6) & 0xff);
    view.executable = static_cast<uint8_t>((number(8) & 0xff) != 0);
    view.capacity = number(3);
    view.usize = number(4);
    if (!visit(view)) return true;
  }
  if (rc != SQLITE_DONE) {
    if (calls_ > kProgressCalls) return fail(why, "reading took too long");
    return fail(why, std::string("item unreadable: ") + sqlite3_errmsg(db_));
  }
  return true;
}

bool readReleaseItems(const char* path, zp_queue* items, std::string* why,
                      std::vector<std::string>* refused, bool* cut) {
  if (refused != nullptr) refused->clear();
  if (cut != nullptr) *cut = false;
  if (items == nullptr) return fail(why, "no database");
  ReleaseReader reader;
  if (!reader.open(path, why)) return false;
  ListFill fill{items};
  bool memory = true;
  bool ok = reader.visit(
      [&](const zp_item& row) {
        size_t before = size_t(zp_queue_size(items));
        if (!fill(row)) return false;
        // A row the list had room for but no copy: out of memory, as readItems would fail.
        if (size_t(zp_queue_size(items)) == before) return memory = false;
        return true;
      },
      why, refused);
  if (!memory) return fail(why, "out of memory");
  if (cut != nullptr) *cut = fill.cut;
  return ok;
}

zp_item* findItem(zp_queue* items, const zp_item* item) {
  if (items == nullptr || item == nullptr) return nullptr;
  void* found = nullptr;
  if (zp_queue_find(items, item, sameItem, &found) < 0) return nullptr;
  return static_cast<zp_item*>(found);
}

namespace {

struct RuntimeFree {
  void operator()(char* p) const { zp_free(p); }
};
using RuntimeText = std::unique_ptr<char, RuntimeFree>;

bool noDatabase(char* error) {
  if (error != nullptr) std::snprintf(error, ZP_SQLITE_ERROR_SIZE, "no database");
  return false;
}

// Runs sql with its texts and numbers bound in order; on failure the database's message goes to
// error (cut to fit) and to the connection's last error.
bool runBound(char* error, zp_sqlite* db, const char* sql, std::initializer_list<const char*> texts,
              std::initializer_list<long long> numbers) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db->db, sql, -1, &raw, nullptr);
  SqlStatement statement(raw);
  int index = 1;
  for (const char* text : texts) {
    if (rc == SQLITE_OK) rc = sqlite3_bind_text(raw, index++, text ? text : "", -1, SQLITE_STATIC);
  }
  for (long long number : numbers) {
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(raw, index++, number);
  }
  if (rc == SQLITE_OK) rc = sqlite3_step(raw);
  if (rc == SQLITE_DONE) return true;
  const char* message = sqlite3_errmsg(db->db);
  std::free(db->last_error);
  db->last_error = zp_strcpy(message);
  if (error != nullptr) std::snprintf(error, ZP_SQLITE_ERROR_SIZE, "%s", message);
  return false;
}

}  // namespace

bool writeItem(char* error, zp_sqlite* db, const char* path, const char* md5, const char* /*time*/,
               int require, int64_t capacity, int64_t usize, int compress, int extract) {
  if (db == nullptr) return noDatabase(error);
  RuntimeText now(zp_date_time("Y-M-D H:F:S"));
  // Bound, not formatted: sizes past 2 GiB keep every bit, and texts are stored verbatim.
  return runBound(error, db,
                  "insert or replace into item (path, md5, time, require, capacity, usize, "
                  "compress, extract) values (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                  {path, md5, now ? now.get() : ""},
                  {require & 0xff, capacity, usize, compress & 0xff, extract & 0xff});
}

bool recordItem(char* error, zp_sqlite* db, const zp_item* item) {
  if (db == nullptr) return noDatabase(error);
  if (item == nullptr) return false;
  if (!writeItem(error, db, item->path, item->md5, nullptr, item->require, item->capacity,
                 item->usize, item->compress, item->extract)) {
    return false;
  }
  if (item->fileMd5 == nullptr || *item->fileMd5 == '\0') {
    return runBound(error, db, "delete from file where path = ?1", {item->path}, {});
  }
  return runBound(error, db,
                  "insert or replace into file (path, md5, executable) values (?1, ?2, ?3)",
                  {item->path, item->fileMd5}, {item->executable != 0 ? 1 : 0});
}

RowWriter::RowWriter(zp_sqlite* db) : db_(db) {
  if (db_ == nullptr) return;
  item_ = prepareSql(db_->db,
                     "insert or replace into item (path, md5, time, require, capacity, usize, "
                     "compress, extract) values (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)")
              .release();
  file_ =
      prepareSql(db_->db, "insert or replace into file (path, md5, executable) values (?1, ?2, ?3)")
          .release();
  noFile_ = prepareSql(db_->db, "delete from file where path = ?1").release();
  RuntimeText now(zp_date_time("Y-M-D H:F:S"));
  time_ = now ? now.get() : "";
}

RowWriter::~RowWriter() {
  for (sqlite3_stmt* statement : {item_, file_, noFile_}) sqlite3_finalize(statement);
}

bool RowWriter::run(char* error, sqlite3_stmt* statement) {
  int rc = sqlite3_step(statement);
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  if (rc == SQLITE_DONE) return true;
  const char* message = sqlite3_errmsg(db_->db);
  std::free(db_->last_error);
  db_->last_error = zp_strcpy(message);
  if (error != nullptr) std::snprintf(error, ZP_SQLITE_ERROR_SIZE, "%s", message);
  return false;
}

bool RowWriter::record(char* error, const zp_item* item) {
  if (db_ == nullptr) return noDatabase(error);
  if (item == nullptr) return false;
  // A statement that could not be prepared (a table of another layout): the row-by-row way
  // reports why.
  if (item_ == nullptr || file_ == nullptr || noFile_ == nullptr) {
    return recordItem(error, db_, item);
  }
  auto text = [](sqlite3_stmt* s, int index, const char* value) {
    return sqlite3_bind_text(s, index, value != nullptr ? value : "", -1, SQLITE_STATIC);
  };
  int rc = text(item_, 1, item->path);
  if (rc == SQLITE_OK) rc = text(item_, 2, item->md5);
  if (rc == SQLITE_OK) rc = text(item_, 3, time_.c_str());
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(item_, 4, item->require & 0xff);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(item_, 5, item->capacity);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(item_, 6, item->usize);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(item_, 7, item->compress & 0xff);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(item_, 8, item->extract & 0xff);
  if (rc != SQLITE_OK || !run(error, item_)) {
    if (rc != SQLITE_OK) {
      sqlite3_reset(item_);
      sqlite3_clear_bindings(item_);
      if (error != nullptr) std::snprintf(error, ZP_SQLITE_ERROR_SIZE, "%s", sqlite3_errstr(rc));
    }
    return false;
  }
  if (item->fileMd5 == nullptr || *item->fileMd5 == '\0') {
    return text(noFile_, 1, item->path) == SQLITE_OK && run(error, noFile_);
  }
  return text(file_, 1, item->path) == SQLITE_OK && text(file_, 2, item->fileMd5) == SQLITE_OK &&
         sqlite3_bind_int64(file_, 3, item->executable != 0 ? 1 : 0) == SQLITE_OK &&
         run(error, file_);
}

bool deleteItem(char* error, zp_sqlite* db, const char* path) {
  if (db == nullptr) return noDatabase(error);
  return runBound(error, db, "delete from item where path = ?1", {path}, {}) &&
         runBound(error, db, "delete from file where path = ?1", {path}, {});
}

namespace {

// An existing database, never created. Writable where it may be: a journal that a killed run
// left beside it is rolled back then, as any connection of ours would, where a read-only one
// would refuse the file altogether.
SqlConnection openExisting(const char* path) {
  for (int mode : {SQLITE_OPEN_READWRITE, SQLITE_OPEN_READONLY}) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path, &raw, mode | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc == SQLITE_OK) return SqlConnection(raw);
    sqlite3_close_v2(raw);
  }
  return nullptr;
}

}  // namespace

int itemListCapacity(const char* path) {
  int64_t rows = 0;
  SqlConnection db = path != nullptr ? openExisting(path) : nullptr;
  if (sqlite3* raw = db.get()) {
    // The file may be a server's: nothing of its own SQL runs, and the count is bounded in work.
    sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
    int calls = 0;
    sqlite3_progress_handler(raw, kProgressStep, countProgress, &calls);
    SqlStatement count = prepareSql(raw, "select count(*) from item");
    if (count && sqlite3_step(count.get()) == SQLITE_ROW)
      rows = sqlite3_column_int64(count.get(), 0);
  }
  return static_cast<int>(std::clamp<int64_t>(rows + 1, 1, kItemListCapacity));
}

bool isMarkedEmpty(const char* path) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path, &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  SqlConnection db(raw);
  if (rc != SQLITE_OK) return false;
  SqlStatement version = prepareSql(raw, "pragma user_version");
  return version && sqlite3_step(version.get()) == SQLITE_ROW &&
         sqlite3_column_int(version.get(), 0) == kEmptyReleaseMark;
}

std::string stateDatabaseProblem(const char* path) {
  PlatformFileStatus st;
  if (path == nullptr || !platformStatus(path, &st)) return "";
  SqlConnection db = openExisting(path);
  sqlite3* raw = db.get();
  if (raw == nullptr) return "cannot open";
  // An empty file is what opening a new state database leaves: nothing to distrust yet.
  if (st.size == 0) return "";
  std::string why;
  if (!hasTable(raw, ZP_ITEM_TABLE)) {
    // A database without tables is one a run left right after creating it; anything that
    // cannot even list its tables is no database.
    SqlStatement any = prepareSql(raw, "select count(*) from sqlite_schema");
    if (!any || sqlite3_step(any.get()) != SQLITE_ROW) {
      return std::string("not a database: ") + sqlite3_errmsg(raw);
    }
    return "";
  }
  bool withFile = false;
  if (!checkTables(raw, &withFile, &why)) return why;
  // Every page of the table is read once: a torn or overwritten file shows here.
  SqlStatement rows = prepareSql(raw, "select count(*), sum(length(path) + length(md5)) from item");
  if (!rows || sqlite3_step(rows.get()) != SQLITE_ROW) {
    return std::string("item unreadable: ") + sqlite3_errmsg(raw);
  }
  return "";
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

/*
 * Wraps an SQLite connection in a C record and turns variadic column lists into SQL text.
 * Statements go through run, which keeps SQLite's message in the record's last_error; the entry
 * points that take an error buffer copy it out from there. Table creation and clearing bring their
 * own transaction, while inserts and free SQL run in whatever transaction the caller has opened
 * with begin and closes with end. The record owns its connection, path and message until close,
 * after which the pointer must not be used.
 */
#include "zephane/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "zephane/files.h"
#include "zephane/md5.h"
#include "runtime/barrier.h"

namespace {

// Allocates with malloc because the record's strings are released with free. Null is copied as an
// empty string, so a null result means only that memory ran out.
char* copyText(const char* text) {
  if (!text) text = "";
  size_t length = std::strlen(text);
  char* copy = static_cast<char*>(std::malloc(length + 1));
  if (copy) std::memcpy(copy, text, length + 1);
  return copy;
}

void setLastError(zp_sqlite* sqlite, const char* message) {
  // The old message goes before the new one is copied, so message must never point at last_error
  // itself. If the copy fails, last_error is null, which copyError reads as an empty text.
  std::free(sqlite->last_error);
  sqlite->last_error = copyText(message);
}

// Callers pass 256-byte buffers and no size: the message is cut to fit.
void copyError(const zp_sqlite* sqlite, char* error) {
  if (!error) return;
  const char* message = sqlite->last_error ? sqlite->last_error : "";
  // One byte is held back for the terminator: with a size of 256, a 300-byte message is cut to 255
  // bytes.
  size_t length = std::min<size_t>(std::strlen(message), ZP_SQLITE_ERROR_SIZE - 1);
  std::memcpy(error, message, length);
  error[length] = '\0';
}

[[nodiscard]] bool run(zp_sqlite* sqlite, const char* sql, zp_sqlite_callback callback,
                       void* data) {
  if (sqlite3_exec(sqlite->db, sql, callback, data, nullptr) == SQLITE_OK) return true;
  // SQLite owns this text and may overwrite it on the connection's next call, so it is copied at
  // once.
  setLastError(sqlite, sqlite3_errmsg(sqlite->db));
  return false;
}

// A single-quoted SQL literal: doubling each quote is SQLite's only escape, so no text can end
// the literal early and change the statement around it.
void appendQuoted(std::string& out, const char* text) {
  out += '\'';
  for (const char* p = text ? text : ""; *p; ++p) {
    // The extra quote goes in ahead of the original: O'Hara becomes 'O''Hara'. A null text gives
    // the empty literal ''.
    if (*p == '\'') out += '\'';
    out += *p;
  }
  out += '\'';
}

// Null marks an unknown type, and both column loops use that as their check before going on.
const char* typeWord(int type) {
  switch (type) {
    case ZP_SQLITE_INTEGER: return "integer";
    case ZP_SQLITE_FLOAT: return "float";
    case ZP_SQLITE_BOOLEAN: return "boolean";
    case ZP_SQLITE_TEXT: return "text";
    case ZP_SQLITE_DATETIME: return "datetime";
    default: return nullptr;
  }
}

// The order decides when several bits are set: primary key wins over null, and no known bit at all
// means not null.
const char* constraintWords(int bits) {
  if (bits & ZP_SQLITE_PRIMARY_KEY) return "primary key";
  if (bits & ZP_SQLITE_NULL) return "null";
  return "not null";
}

std::string unknownType(int type) {
  return "unknown column type " + std::to_string(type);
}

// "%f" without the locale: a decimal comma would split the value into two SQL values.
std::string fixedSix(double value) {
  // The largest double has 309 digits before the point; with sign, point and six decimals that is
  // 317 characters, so 400 hold any finite value. 2.5 gives "2.500000".
  char text[400];
  auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 6);
  if (result.ec != std::errc()) return "0.000000";
  return std::string(text, result.ptr);
}

// Wraps statement in its own transaction; the commit runs whatever the statement gave.
bool runInTransaction(zp_sqlite* sqlite, const std::string& statement) {
  // SQLite does not nest transactions: between zp_sqlite_begin and zp_sqlite_end this fails, and
  // the statement is not run.
  if (!run(sqlite, "begin transaction;", nullptr, nullptr)) return false;
  bool ok = run(sqlite, statement.c_str(), nullptr, nullptr);
  (void)run(sqlite, "commit transaction;", nullptr, nullptr);
  return ok;
}

}  // namespace

ZP_BEGIN_C

static zp_sqlite* sqliteOpen(const char* path) {
  if (!path) return nullptr;
  zp_folder_make(path);
  // Append mode creates a missing file and never truncates one that exists but cannot be read.
  FILE* file = platformOpenStream(path, "rb");
  if (!file) file = platformOpenStream(path, "ab");
  if (!file) return nullptr;
  std::fclose(file);

  // Zeroed memory matters: last_error starts as null, which both setLastError and copyError
  // accept.
  auto* sqlite = static_cast<zp_sqlite*>(std::calloc(1, sizeof(zp_sqlite)));
  if (!sqlite) return nullptr;
  // The narrow encoding here is UTF-8 already: the path goes to SQLite as it is.
  sqlite3* db = nullptr;
  if (sqlite3_open(path, &db) != SQLITE_OK) {
    // SQLite usually hands back a connection even when opening fails, and it must be closed;
    // closing null does nothing.
    sqlite3_close(db);
    std::free(sqlite);
    return nullptr;
  }
  sqlite->db = db;
  sqlite->path = copyText(path);
  return sqlite;
}

ZP_API zp_sqlite* zp_sqlite_open(const char* path) {
  return zp::guard<zp_sqlite*>(nullptr, [&] { return sqliteOpen(path); });
}

ZP_API bool zp_sqlite_close(zp_sqlite* sqlite) {
  if (!sqlite) return false;
  // SQLite refuses to close while prepared statements are unfinished. The record is freed either
  // way, so false does not mean that close may be called again.
  bool ok = sqlite3_close(sqlite->db) == SQLITE_OK;
  // A connection that refused to close is handed to SQLite to end once it can, not leaked.
  if (!ok) sqlite3_close_v2(sqlite->db);
  std::free(sqlite->last_error);
  std::free(sqlite->path);
  std::free(sqlite);
  return ok;
}

ZP_API bool zp_sqlite_execute_sql(zp_sqlite* sqlite, const char* sql, zp_sqlite_callback callback,
                                  void* data, char* error) {
  if (!sqlite) return false;
  bool ok = run(sqlite, sql, callback, data);
  // The buffer is written only on failure; after a success it still holds whatever the caller had
  // there.
  if (!ok) copyError(sqlite, error);
  return ok;
}

ZP_API bool zp_sqlite_begin(zp_sqlite* sqlite) {
  return sqlite && run(sqlite, "begin transaction;", nullptr, nullptr);
}

ZP_API bool zp_sqlite_end(zp_sqlite* sqlite) {
  return sqlite && run(sqlite, "commit transaction;", nullptr, nullptr);
}

// The first column comes as named parameters, further ones as name, type, constraints, and a null
// char pointer ends the list. Columns id (integer, primary key) and n (text, no bits) in table t
// give: create table 't' ('id' integer primary key,'n' text not null).
ZP_API bool zp_sqlite_create_table(zp_sqlite* sqlite, const char* table, const char* column,
                                   int type, int constraints, ...) {
  if (!sqlite) return false;
  try {
    std::string statement = "create table ";
    appendQuoted(statement, table);
    statement += " (";
    va_list args;
    va_start(args, constraints);
    bool first = true;
    for (const char* name = column; name; name = va_arg(args, const char*)) {
      if (!first) {
        type = va_arg(args, int);
        constraints = va_arg(args, int);
      }
      const char* word = typeWord(type);
      if (!word) {
        va_end(args);
        // Nothing has been sent to the database yet, so an unknown type leaves it unchanged.
        setLastError(sqlite, unknownType(type).c_str());
        return false;
      }
      if (!first) statement += ',';
      first = false;
      appendQuoted(statement, name);
      statement += ' ';
      statement += word;
      statement += ' ';
      statement += constraintWords(constraints);
    }
    va_end(args);
    // With no column the text stays an opening without its list, and SQLite refuses it.
    if (!first) statement += ')';
    return runInTransaction(sqlite, statement);
  } catch (...) {
    return false;
  }
}

static bool sqliteClearTable(zp_sqlite* sqlite, const char* table) {
  if (!sqlite) return false;
  try {
    // A null table leaves the statement without a name, which SQLite rejects as a syntax error.
    return runInTransaction(sqlite, std::string("delete from ") + (table ? table : ""));
  } catch (...) {
    return false;
  }
}

ZP_API bool zp_sqlite_clear_table(zp_sqlite* sqlite, const char* table) {
  return zp::guard<bool>(false, [&] { return sqliteClearTable(sqlite, table); });
}

// Further columns follow as name, type, value, up to a null name. Integer id 7 and text name
// O'Hara for table t give: insert or replace into 't' (id,name)values(7,'O''Hara'). A row with the
// same key is replaced whole, so columns left out do not keep their old values.
ZP_API bool zp_sqlite_update_item(char* error, zp_sqlite* sqlite, const char* table,
                                  const char* column, int type, ...) {
  if (!sqlite) return false;
  try {
    std::string names = "(";
    std::string values = "values(";
    va_list args;
    va_start(args, type);
    bool first = true;
    for (const char* name = column; name; name = va_arg(args, const char*)) {
      if (!first) type = va_arg(args, int);
      if (!typeWord(type)) {
        // The value's size is unknown, so the list cannot be read any further.
        va_end(args);
        setLastError(sqlite, unknownType(type).c_str());
        copyError(sqlite, error);
        return false;
      }
      if (!first) {
        names += ',';
        values += ',';
      }
      first = false;
      names += name;
      switch (type) {
        // The type read here must match what the caller passed, since it decides how far the
        // argument list advances; a mismatch would misread this value and those after it.
        case ZP_SQLITE_INTEGER: values += std::to_string(va_arg(args, int)); break;
        case ZP_SQLITE_FLOAT: values += fixedSix(va_arg(args, double)); break;
        case ZP_SQLITE_BOOLEAN:
          // Only the low byte survives: 2 stays 2, but 256 is stored as 0.
          values += std::to_string(static_cast<unsigned char>(va_arg(args, int)));
          break;
        case ZP_SQLITE_TEXT: appendQuoted(values, va_arg(args, const char*)); break;
        case ZP_SQLITE_DATETIME: {
          (void)va_arg(args, void*);
          // The caller's argument was read only to step over it. The pattern brings its own
          // quotes, so the result is appended without appendQuoted.
          std::unique_ptr<char, void (*)(void*)> now(zp_date_time("'Y-M-D H:F:S'"), std::free);
          values += now ? now.get() : "''";
          break;
        }
      }
    }
    va_end(args);
    // With no column both lists stay open, and SQLite refuses the statement.
    if (!first) {
      names += ')';
      values += ')';
    }
    std::string statement = "insert or replace into ";
    appendQuoted(statement, table);
    statement += ' ';
    statement += names;
    statement += values;
    bool ok = run(sqlite, statement.c_str(), nullptr, nullptr);
    if (!ok) copyError(sqlite, error);
    return ok;
  } catch (...) {
    return false;
  }
}

static int sqliteFetchData(zp_sqlite* sqlite, const char* table, zp_sqlite_callback callback,
                                void* data) {
  if (!sqlite) return 0;
  try {
    std::string statement = std::string("select * from ") + (table ? table : "");
    // The result is success, not a row count: an empty table gives 1 without a callback call. A
    // callback that returns non-zero stops the query, and that gives 0.
    return run(sqlite, statement.c_str(), callback, data) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

ZP_API int zp_sqlite_fetch_data(zp_sqlite* sqlite, const char* table, zp_sqlite_callback callback,
                                void* data) {
  return zp::guard<int>(0, [&] { return sqliteFetchData(sqlite, table, callback, data); });
}

ZP_END_C

// SQLite as the readers of databases that came from elsewhere use it: a release's package
// database and the maker's cache, opened directly so that what a read may cost is bounded.
#pragma once

#include <memory>

struct sqlite3;
struct sqlite3_stmt;

namespace engine::common {

struct SqlClose {
  void operator()(sqlite3* db) const;
};
struct SqlFinalize {
  void operator()(sqlite3_stmt* statement) const;
};
using SqlConnection = std::unique_ptr<sqlite3, SqlClose>;
using SqlStatement = std::unique_ptr<sqlite3_stmt, SqlFinalize>;
// sql prepared on db; null when it does not compile.
SqlStatement prepareSql(sqlite3* db, const char* sql);

// Settings for a database file someone else may have made: none of its own SQL runs (no
// triggers, views or untrusted schema functions), nothing is written through a defensive
// connection, and no value or statement grows past what a package row needs.
void hardenConnection(sqlite3* db);

// What a table of such a database is. A view, a virtual table or a generated column would run
// the file's own SQL on every read, so a reader takes only a plain table with exactly its
// columns, in their order (names compared as SQL compares them, without case).
enum class TableShape { kPlain, kNotADatabase, kUnreadable, kNotPlain, kOtherColumns };
// Runs none of the database's own SQL. After kNotADatabase and kUnreadable, sqlite3_errmsg(db)
// says why.
TableShape tableShape(sqlite3* db, const char* name, const char* const* columns, int columnCount);

}  // namespace engine::common

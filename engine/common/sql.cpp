/*
 * Wraps the SQLite calls the engine shares: releasing handles, preparing statements, restricting a
 * connection and checking a table's layout. tableShape uses prepareSql for both of its queries and
 * reports what it finds as a TableShape instead of raising an error.
 */
#include "engine/common/sql.h"

#include <sqlite3.h>

#include <cstring>
#include <string>

namespace engine::common {

// The v2 form accepts a connection that still has unfinalized statements and frees it after the
// last of them, so the order of release does not matter.
void SqlClose::operator()(sqlite3* db) const { sqlite3_close_v2(db); }
void SqlFinalize::operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }

SqlStatement prepareSql(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    return nullptr;
  }
  return SqlStatement(statement);
}

// Limits what a database file's own schema and contents can make SQLite do. These settings belong
// to the connection, not the file, so each new connection needs the call. No string, blob or row
// may pass 1048576 bytes.
void hardenConnection(sqlite3* raw) {
  sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
  sqlite3_limit(raw, SQLITE_LIMIT_LENGTH, 1 << 20);
  sqlite3_limit(raw, SQLITE_LIMIT_SQL_LENGTH, 1 << 20);
  sqlite3_limit(raw, SQLITE_LIMIT_COLUMN, 64);
  sqlite3_limit(raw, SQLITE_LIMIT_EXPR_DEPTH, 64);
  sqlite3_limit(raw, SQLITE_LIMIT_COMPOUND_SELECT, 4);
  sqlite3_limit(raw, SQLITE_LIMIT_VDBE_OP, 10000);
  sqlite3_limit(raw, SQLITE_LIMIT_FUNCTION_ARG, 8);
  // With no attached databases allowed, ATTACH fails.
  sqlite3_limit(raw, SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_limit(raw, SQLITE_LIMIT_TRIGGER_DEPTH, 1);
}

TableShape tableShape(sqlite3* db, const char* name, const char* const* columns, int columnCount) {
  SqlStatement kind = prepareSql(db,
                                 "select type, coalesce(sql, '') from sqlite_schema "
                                 "where name = ?1 collate nocase");
  // Preparing this query makes SQLite read the schema, so a file that is no database already fails
  // here.
  if (!kind) return TableShape::kNotADatabase;
  sqlite3_bind_text(kind.get(), 1, name, -1, SQLITE_STATIC);
  int rows = 0;
  bool table = false;
  int rc;
  while ((rc = sqlite3_step(kind.get())) == SQLITE_ROW) {
    ++rows;
    const char* type = reinterpret_cast<const char*>(sqlite3_column_text(kind.get(), 0));
    const char* sql = reinterpret_cast<const char*>(sqlite3_column_text(kind.get(), 1));
    // "create virtual table" in any case and spacing; a plain table's text never holds "virtual"
    // before its name.
    std::string head = sql != nullptr ? std::string(sql).substr(0, 64) : std::string();
    for (char& c : head) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    table = type != nullptr && std::strcmp(type, "table") == 0 &&
            head.find("virtual") == std::string::npos;
  }
  // Checked before the row count, because a scan that broke off has not seen all rows.
  if (rc != SQLITE_DONE) return TableShape::kUnreadable;
  // A missing table gives zero rows and ends here too, as does a view or an index of that name.
  if (rows != 1 || !table) return TableShape::kNotPlain;

  // table_xinfo also lists hidden and generated columns, which table_info leaves out.
  SqlStatement info = prepareSql(db, (std::string("pragma table_xinfo('") + name + "')").c_str());
  if (!info) return TableShape::kUnreadable;
  int count = 0;
  while ((rc = sqlite3_step(info.get())) == SQLITE_ROW) {
    const char* column = reinterpret_cast<const char*>(sqlite3_column_text(info.get(), 1));
    int hidden = sqlite3_column_int(info.get(), 6);  // generated or hidden columns are not 0
    // The count is tested first so that columns is not read past its end. Names must come in the
    // expected order; case does not matter.
    if (count >= columnCount || column == nullptr || hidden != 0 ||
        sqlite3_stricmp(column, columns[count]) != 0) {
      return TableShape::kOtherColumns;
    }
    ++count;
  }
  if (rc != SQLITE_DONE) return TableShape::kUnreadable;
  // Too few columns show only now: four found where five are expected is kOtherColumns.
  return count == columnCount ? TableShape::kPlain : TableShape::kOtherColumns;
}

}  // namespace engine::common

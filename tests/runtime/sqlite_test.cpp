/*
 * Runs the zp_sqlite helper against real database files and checks the stored rows, the schema,
 * the error messages and the SQL text it issues. The SqliteTest fixture opens a new database in a
 * temporary folder for each test and closes it afterwards. Reads go through query() or
 * zp_sqlite_fetch_data, with collectRows turning each result row into strings. For the exact
 * statements, this program defines its own sqlite3_exec, which notes the text in gStatements while
 * that is set and then calls the real function.
 */
#include "zephane/sqlite.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/system.h"
#include "tests/support/tempdir.h"

// The statements the helper runs pass through here on their way to SQLite, so a test can read
// their exact text: other programs and stored databases rely on it.
namespace {
// Null means no recording. The vector belongs to the test that sets the pointer, which must reset
// it before the vector goes away.
std::vector<std::string>* gStatements = nullptr;
}  // namespace

// Has the name, C linkage and signature of SQLite's function so that calls can resolve to it. It
// passes arguments and result through unchanged, so tests that record nothing see normal
// behaviour.
extern "C" ZP_INTERPOSE int sqlite3_exec(struct sqlite3* db, const char* sql,
                                         int (*callback)(void*, int, char**, char**), void* data,
                                         char** error) {
  using Exec = int (*)(struct sqlite3*, const char*, int (*)(void*, int, char**, char**), void*,
                       char**);
  // Looked up once, on the first call. It must be SQLite's own function, since finding this one
  // again would recurse without end.
  static const Exec real = reinterpret_cast<Exec>(nextSymbol("sqlite3_exec"));
  // SQLite runs statements of its own through here while it reads the schema: only the outer
  // call is the helper's.
  static thread_local int depth = 0;
  // Recorded before the real call, so a statement that fails is noted too. A null text gets a
  // placeholder because a std::string cannot be built from null.
  if (gStatements && depth == 0) gStatements->push_back(sql ? sql : "(null)");
  ++depth;
  int result = real(db, sql, callback, data, error);
  --depth;
  return result;
}

namespace {

using Row = std::vector<std::string>;

// "YYYY-MM-DD HH:MM:SS"
bool isLocalTime(const std::string& text) {
  // Each d stands for a digit and other characters must match exactly. Only the shape is checked,
  // so "9999-99-99 99:99:99" would pass.
  const std::string shape = "dddd-dd-dd dd:dd:dd";
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return false;
  }
  return true;
}

// Row callback for SQLite; data must point to a vector of Row. The texts are copied because SQLite
// keeps them valid only during the call, and SQL NULL arrives as a null pointer. Returning 0 asks
// for the next row.
int collectRows(void* data, int count, char** texts, char**) {
  auto* rows = static_cast<std::vector<Row>*>(data);
  Row row;
  for (int i = 0; i < count; ++i) row.push_back(texts[i] ? texts[i] : "(null)");
  rows->push_back(row);
  return 0;
}

// TearDown expects db_ to be an open handle, so a test that closes it must open another in its
// place.
class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The db folder is not made here: open has to create it.
    db_ = zp_sqlite_open((dir_ / "db/state.db").c_str());
    ASSERT_NE(nullptr, db_);
  }
  void TearDown() override { EXPECT_TRUE(zp_sqlite_close(db_)); }

  // A failed statement is reported with the helper's last message and does not stop the test; the
  // caller then gets whatever rows were collected, possibly none.
  std::vector<Row> query(const std::string& sql) {
    std::vector<Row> rows;
    EXPECT_TRUE(zp_sqlite_execute_sql(db_, sql.c_str(), collectRows, &rows, nullptr))
        << (db_->last_error ? db_->last_error : "");
    return rows;
  }
  // Returns the create statement SQLite stored for the table, or "" if there is no such table. The
  // name is put into the SQL unescaped, so it must hold no quote.
  std::string schemaOf(const std::string& table) {
    auto rows = query("select sql from sqlite_master where name = '" + table + "'");
    return rows.empty() ? "" : rows[0][0];
  }

  TempDir dir_;
  zp_sqlite* db_ = nullptr;
};

TEST_F(SqliteTest, OpenMakesFoldersAndAnEmptyFile) {
  EXPECT_TRUE(fileExists(dir_ / "db/state.db"));
  EXPECT_STREQ((dir_ / "db/state.db").c_str(), db_->path);
  EXPECT_EQ(nullptr, db_->last_error);
}

TEST(SqliteOpenTest, RefusesAPathThatCannotBeCreated) {
  TempDir dir;
  ASSERT_TRUE(writeTextFile(dir / "file", "x"));
  // An ordinary file stands where a folder would be needed, so the path cannot be created.
  EXPECT_EQ(nullptr, zp_sqlite_open((dir / "file/sub/db").c_str()));
  EXPECT_EQ(nullptr, zp_sqlite_open(nullptr));
  EXPECT_FALSE(zp_sqlite_close(nullptr));
}

TEST_F(SqliteTest, CreateBuildsTheStatementAndFailsTheSecondTime) {
  // Columns are given as triples of name, type and constraint, and a null name ends the list.
  // Constraint 0 gives "not null".
  ASSERT_TRUE(zp_sqlite_create_table(db_, "t", "id", ZP_SQLITE_TEXT, ZP_SQLITE_PRIMARY_KEY, "n",
                                     ZP_SQLITE_INTEGER, 0, nullptr));
  // SQLite keeps the statement as given, with only its leading keywords in capitals.
  EXPECT_EQ("CREATE TABLE 't' ('id' text primary key,'n' integer not null)", schemaOf("t"));
  // The statement's own transaction is committed: a new one can begin.
  EXPECT_TRUE(zp_sqlite_begin(db_));
  EXPECT_TRUE(zp_sqlite_end(db_));

  EXPECT_FALSE(zp_sqlite_create_table(db_, "t", "id", ZP_SQLITE_TEXT, 0, nullptr));
  ASSERT_NE(nullptr, db_->last_error);
  EXPECT_NE(nullptr, std::strstr(db_->last_error, "already exists")) << db_->last_error;
  // The failed statement's transaction was committed too.
  EXPECT_TRUE(zp_sqlite_begin(db_));
  EXPECT_TRUE(zp_sqlite_end(db_));
}

TEST_F(SqliteTest, StatementsAreBuiltExactly) {
  ZP_SKIP_ON_WINDOWS("way to see the calls into the SQLite linked inside zephane.dll");
  std::vector<std::string> seen;
  // Recording starts after the fixture has opened the database, so statements from opening are not
  // in the count.
  gStatements = &seen;
  ASSERT_TRUE(zp_sqlite_create_table(db_, "t", "id", ZP_SQLITE_TEXT, 0, "n", ZP_SQLITE_INTEGER,
                                     0, "r", ZP_SQLITE_FLOAT, ZP_SQLITE_NULL, "b",
                                     ZP_SQLITE_BOOLEAN, 3, "d", ZP_SQLITE_DATETIME, 0, nullptr));
  ASSERT_TRUE(zp_sqlite_begin(db_));
  // The values exercise the formatting: the quote in it's is doubled, 2.5 gets six decimals, and
  // 0x201 becomes 1 because its low byte is 1. A datetime takes a null argument, and the helper
  // supplies the time.
  ASSERT_TRUE(zp_sqlite_update_item(nullptr, db_, "t", "id", ZP_SQLITE_TEXT, "it's", "n",
                                    ZP_SQLITE_INTEGER, -42, "r", ZP_SQLITE_FLOAT, 2.5, "b",
                                    ZP_SQLITE_BOOLEAN, 0x201, "d", ZP_SQLITE_DATETIME, nullptr,
                                    nullptr));
  ASSERT_TRUE(zp_sqlite_end(db_));
  std::vector<Row> rows;
  ASSERT_EQ(1, zp_sqlite_fetch_data(db_, "t", collectRows, &rows));
  ASSERT_TRUE(zp_sqlite_clear_table(db_, "t"));
  gStatements = nullptr;

  // Create and clear each bring their own begin and commit, three statements apiece. The update
  // brings none, so with the explicit begin and end it also makes three, and the select is the
  // tenth.
  ASSERT_EQ(10u, seen.size()) << ::testing::PrintToString(seen);
  // The datetime value is the local time of the call, in quotes: checked apart from the rest.
  const std::string insertStart =
      "insert or replace into 't' (id,n,r,b,d)values('it''s',-42,2.500000,1,";
  ASSERT_EQ(0u, seen[4].rfind(insertStart, 0)) << seen[4];
  const std::string stamp = seen[4].substr(insertStart.size());
  // A quote, 19 characters of time, a quote and the closing parenthesis make 22.
  ASSERT_EQ(22u, stamp.size()) << stamp;
  EXPECT_EQ('\'', stamp.front());
  EXPECT_EQ("')", stamp.substr(20));
  EXPECT_TRUE(isLocalTime(stamp.substr(1, 19))) << stamp;
  // The time differs between runs, so it is replaced by a fixed mark before the whole list is
  // compared.
  seen[4] = insertStart + "<stamp>)";
  const std::vector<std::string> want = {
      "begin transaction;",
      "create table 't' ('id' text not null,'n' integer not null,'r' float null,'b' boolean "
      "primary key,'d' datetime not null)",
      "commit transaction;",
      "begin transaction;",
      insertStart + "<stamp>)",
      "commit transaction;",
      "select * from t",
      "begin transaction;",
      "delete from t",
      "commit transaction;",
  };
  EXPECT_EQ(want, seen);
}

TEST_F(SqliteTest, ColumnTypesAndConstraints) {
  // Constraint 3 comes out as "primary key", 1 as "null" and 0 as "not null".
  ASSERT_TRUE(zp_sqlite_create_table(db_, "c", "a", ZP_SQLITE_FLOAT, 3, "b", ZP_SQLITE_BOOLEAN, 1,
                                     "c", ZP_SQLITE_DATETIME, 0, nullptr));
  EXPECT_EQ("CREATE TABLE 'c' ('a' float primary key,'b' boolean null,'c' datetime not null)",
            schemaOf("c"));
  // Without a column the statement is incomplete; an unknown type is refused before running.
  EXPECT_FALSE(zp_sqlite_create_table(db_, "d", nullptr, 0, 0, nullptr));
  EXPECT_NE(nullptr, db_->last_error);
  EXPECT_FALSE(zp_sqlite_create_table(db_, "e", "x", 9, 0, nullptr));
  EXPECT_EQ("", schemaOf("e"));
}

TEST_F(SqliteTest, CreateInsideAnOpenTransactionFails) {
  ASSERT_TRUE(zp_sqlite_begin(db_));
  // Create and clear begin a transaction themselves, and SQLite does not allow one inside another.
  // The outer transaction stays open, so the end below still succeeds.
  EXPECT_FALSE(zp_sqlite_create_table(db_, "t", "id", ZP_SQLITE_TEXT, 0, nullptr));
  EXPECT_FALSE(zp_sqlite_clear_table(db_, "t"));
  EXPECT_TRUE(zp_sqlite_end(db_));
  EXPECT_EQ("", schemaOf("t"));
}

TEST_F(SqliteTest, ValuesAreStoredAsGiven) {
  ASSERT_TRUE(zp_sqlite_create_table(db_, "item", "path", ZP_SQLITE_TEXT, ZP_SQLITE_PRIMARY_KEY,
                                     "size", ZP_SQLITE_INTEGER, 0, "ratio", ZP_SQLITE_FLOAT, 0,
                                     "flag", ZP_SQLITE_BOOLEAN, 0, "time", ZP_SQLITE_DATETIME, 0,
                                     nullptr));
  // A text can close its literal only by a quote: none of these may change the statement.
  const char* texts[] = {"it's", "a''b", "x'); drop table item; --", "", "tab\tnew\nline",
                         "\xE4\xB8\xAD"};
  char error[ZP_SQLITE_ERROR_SIZE] = "";
  ASSERT_TRUE(zp_sqlite_begin(db_));
  // Goes up by one per text, from -7 to -2, so each row can be recognised by its size as well as
  // its path.
  int size = -7;
  for (const char* text : texts) {
    ASSERT_TRUE(zp_sqlite_update_item(error, db_, "item", "path", ZP_SQLITE_TEXT, text, "size",
                                      ZP_SQLITE_INTEGER, size++, "ratio", ZP_SQLITE_FLOAT, 1.5,
                                      "flag", ZP_SQLITE_BOOLEAN, 0x101, "time",
                                      ZP_SQLITE_DATETIME, nullptr, nullptr))
        << error;
  }
  ASSERT_TRUE(zp_sqlite_end(db_));

  std::vector<Row> rows;
  ASSERT_EQ(1, zp_sqlite_fetch_data(db_, "item", collectRows, &rows));
  // Six rows mean that the text with "drop table" was stored as data and that no two texts
  // collided as keys.
  ASSERT_EQ(std::size(texts), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    // Relies on the select returning rows in the order they were inserted.
    EXPECT_EQ(texts[i], rows[i][0]);
    EXPECT_EQ(std::to_string(-7 + static_cast<int>(i)), rows[i][1]);
    EXPECT_EQ("1.5", rows[i][2]);
    EXPECT_EQ("1", rows[i][3]);  // only the low byte of the value counts
    EXPECT_TRUE(isLocalTime(rows[i][4])) << rows[i][4];
  }

  // Insert-or-replace: the same key replaces its row.
  ASSERT_TRUE(zp_sqlite_update_item(nullptr, db_, "item", "path", ZP_SQLITE_TEXT, "it's", "size",
                                    ZP_SQLITE_INTEGER, 99, "ratio", ZP_SQLITE_FLOAT, -0.25, "flag",
                                    ZP_SQLITE_BOOLEAN, 0, "time", ZP_SQLITE_DATETIME, nullptr,
                                    nullptr));
  EXPECT_EQ((std::vector<Row>{{"99", "-0.25", "0"}}),
            query("select size, ratio, flag from item where path = 'it''s'"));
  // Still six: the row for it's was replaced and not added.
  EXPECT_EQ((std::vector<Row>{{"6"}}), query("select count(*) from item"));

  ASSERT_TRUE(zp_sqlite_clear_table(db_, "item"));
  rows.clear();
  // An empty table is a success without rows, unlike the 0 that a failed fetch returns.
  EXPECT_EQ(1, zp_sqlite_fetch_data(db_, "item", collectRows, &rows));
  EXPECT_TRUE(rows.empty());
}

TEST_F(SqliteTest, FailuresKeepTheMessage) {
  char error[ZP_SQLITE_ERROR_SIZE] = "untouched";
  EXPECT_FALSE(zp_sqlite_update_item(error, db_, "missing", "a", ZP_SQLITE_INTEGER, 1, nullptr));
  EXPECT_STREQ("no such table: missing", error);
  EXPECT_STREQ("no such table: missing", db_->last_error);
  // The table is missing here too, yet the message is about the type: the column list is checked
  // before SQLite sees a statement.
  EXPECT_FALSE(zp_sqlite_update_item(error, db_, "missing", "a", 7, 1, nullptr));
  EXPECT_STREQ("unknown column type 7", error);

  // A success leaves the last message in place.
  EXPECT_TRUE(zp_sqlite_execute_sql(db_, "select 1", nullptr, nullptr, error));
  EXPECT_STREQ("unknown column type 7", db_->last_error);

  std::vector<Row> rows;
  EXPECT_EQ(0, zp_sqlite_fetch_data(db_, "missing", collectRows, &rows));

  // A callback that stops the query makes it a failure.
  ASSERT_TRUE(zp_sqlite_create_table(db_, "t", "a", ZP_SQLITE_INTEGER, 0, nullptr));
  ASSERT_TRUE(zp_sqlite_update_item(nullptr, db_, "t", "a", ZP_SQLITE_INTEGER, 1, nullptr));
  ASSERT_TRUE(zp_sqlite_update_item(nullptr, db_, "t", "a", ZP_SQLITE_INTEGER, 2, nullptr));
  int calls = 0;
  // Returns the new count, so the first row already gives 1, and a nonzero answer makes SQLite
  // abort the query. With two rows stored, a count of 1 proves that it stopped early.
  auto stop = [](void* data, int, char**, char**) { return ++*static_cast<int*>(data); };
  EXPECT_EQ(0, zp_sqlite_fetch_data(db_, "t", stop, &calls));
  EXPECT_EQ(1, calls);
}

TEST_F(SqliteTest, ErrorBufferHoldsAtMost255Bytes) {
  // SQLite's message names the table, so a long name makes a long message.
  std::string sql = "select * from " + std::string(400, 'x');
  // The extra 16 bytes and the '#' filling reveal a write past the size the helper is meant to
  // respect.
  char buffer[ZP_SQLITE_ERROR_SIZE + 16];
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_FALSE(zp_sqlite_execute_sql(db_, sql.c_str(), nullptr, nullptr, buffer));
  // The helper's own copy is not cut: the table name alone has 400 characters. The caller's buffer
  // gets the first 255 and a terminator.
  EXPECT_GT(std::strlen(db_->last_error), 300u);
  EXPECT_EQ(255u, std::strlen(buffer));
  EXPECT_EQ(0, std::strncmp(buffer, db_->last_error, 255));
  for (size_t i = ZP_SQLITE_ERROR_SIZE; i < sizeof buffer; ++i) EXPECT_EQ('#', buffer[i]) << i;

  std::memset(buffer, '#', sizeof buffer);
  // The same limit must hold when the error comes through update_item. The temporary string lives
  // until the call returns, so its pointer stays valid.
  EXPECT_FALSE(zp_sqlite_update_item(buffer, db_, std::string(400, 'y').c_str(), "a",
                                     ZP_SQLITE_INTEGER, 1, nullptr));
  EXPECT_EQ(255u, std::strlen(buffer));
  EXPECT_EQ('#', buffer[ZP_SQLITE_ERROR_SIZE]);
}

TEST_F(SqliteTest, RowsSurviveReopening) {
  ASSERT_TRUE(zp_sqlite_create_table(db_, "t", "a", ZP_SQLITE_TEXT, 0, nullptr));
  // No transaction is open, so SQLite commits this row at once and closing has nothing left to
  // save.
  ASSERT_TRUE(zp_sqlite_update_item(nullptr, db_, "t", "a", ZP_SQLITE_TEXT, "kept", nullptr));
  ASSERT_TRUE(zp_sqlite_close(db_));
  // Stored in db_ so that query() reads through the new handle and TearDown closes it.
  db_ = zp_sqlite_open((dir_ / "db/state.db").c_str());
  ASSERT_NE(nullptr, db_);
  EXPECT_EQ((std::vector<Row>{{"kept"}}), query("select a from t"));
}

}  // namespace

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "engine/common/store.h"
#include "tests/support/tempdir.h"
#include "zephane.h"

namespace {

using namespace engine::common;

// Rows of the item table as the SQLite library itself reads them, by column name.
std::vector<std::string> dumpRows(const std::string& path) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return rows;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db,
                         "select path, md5, require, capacity, usize, compress, extract, time "
                         "from item order by rowid",
                         -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < 7; ++i) {
        const unsigned char* text = sqlite3_column_text(stmt, i);
        row += (i ? "|" : "") + std::string(text ? reinterpret_cast<const char*>(text) : "NULL");
      }
      const unsigned char* time = sqlite3_column_text(stmt, 7);
      row += std::string("|") + (time && std::string(reinterpret_cast<const char*>(time)).size() == 19 ? "T" : "?");
      rows.push_back(row);
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

class ItemList {
 public:
  explicit ItemList(int capacity) : list_(zp_queue_create(capacity)) {}
  ~ItemList() {
    freeItems(list_);
    zp_queue_destroy(list_);
  }
  zp_queue* get() const { return list_; }
  zp_item* at(int i) const {
    int seen = 0;
    for (int slot = 0; slot < 1024; ++slot) {
      auto* item = static_cast<zp_item*>(zp_queue_index(list_, slot));
      if (item != nullptr && seen++ == i) return item;
    }
    return nullptr;
  }

 private:
  zp_queue* list_;
};

TEST(StoreTest, CreateWriteReadBack) {
  TempDir dir;
  std::string path = dir / "db/state.sqlite";
  zp_sqlite* db = zp_sqlite_open(path.c_str());
  ASSERT_NE(nullptr, db);
  ASSERT_TRUE(createItemTable(db));
  EXPECT_FALSE(createItemTable(db)) << "the table exists already";

  char error[ZP_SQLITE_ERROR_SIZE] = "untouched";
  // Texts that would change the statement if they were pasted into SQL unquoted.
  const char* nasty = "data/it's a file'); drop table item; --.txt";
  EXPECT_TRUE(writeItem(error, db, "a/b.txt", "0123456789ABCDEF0123456789ABCDEF", "ignored", 1,
                        100, 40, 1, 1));
  EXPECT_TRUE(writeItem(error, db, nasty, "D41D8CD98F00B204E9800998ECF8427E", nullptr, 0, 0, 0, 0,
                        0));
  EXPECT_TRUE(writeItem(error, db, "x", "'\"\\", nullptr, 0, 2147483647, -1, 0, 1));
  // The same path again replaces all columns of the row; the row count stays.
  EXPECT_TRUE(writeItem(error, db, "a/b.txt", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", nullptr, 0, 7,
                        7, 0, 0));
  ASSERT_TRUE(zp_sqlite_close(db));

  std::vector<std::string> want = {
      std::string(nasty) + "|D41D8CD98F00B204E9800998ECF8427E|0|0|0|0|0|T",
      "x|'\"\\|0|2147483647|-1|0|1|T",
      "a/b.txt|FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF|0|7|7|0|0|T",
  };
  EXPECT_EQ(want, dumpRows(path));

  ItemList items(10);
  ASSERT_TRUE(readItems(path.c_str(), items.get()));
  ASSERT_EQ(3, zp_queue_size(items.get()));
  zp_item* first = items.at(0);
  EXPECT_STREQ(nasty, first->path);
  zp_item* big = items.at(1);
  EXPECT_STREQ("x", big->path);
  EXPECT_STREQ("'\"\\", big->md5);
  EXPECT_EQ(2147483647, big->capacity);
  EXPECT_EQ(-1, big->usize);
  EXPECT_EQ(1, big->extract);
  zp_item* replaced = items.at(2);
  EXPECT_EQ(7, replaced->capacity);
  EXPECT_EQ(0, replaced->require);
  EXPECT_EQ(0, replaced->compress);
}

TEST(StoreTest, ColumnOrderIsFixed) {
  TempDir dir;
  std::string path = dir / "t.sqlite";
  zp_sqlite* db = zp_sqlite_open(path.c_str());
  ASSERT_TRUE(createItemTable(db));
  zp_sqlite_close(db);
  sqlite3* raw = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &raw));
  std::string columns;
  sqlite3_exec(
      raw, "pragma table_info('item')",
      [](void* data, int, char** texts, char**) {
        auto* out = static_cast<std::string*>(data);
        *out += std::string(texts[1]) + " " + texts[2] + " " + texts[3] + " " + texts[5] + ";";
        return 0;
      },
      &columns, nullptr);
  sqlite3_close(raw);
  EXPECT_EQ(
      "path TEXT 0 1;md5 TEXT 1 0;time datetime 1 0;require boolean 1 0;capacity INTEGER 1 0;"
      "usize INTEGER 1 0;compress boolean 1 0;extract boolean 1 0;",
      columns);
}

TEST(StoreTest, ReadItemsLimitsAndFailures) {
  TempDir dir;
  // No file: an empty one is created, the query fails, the list stays empty.
  std::string missing = dir / "none/missing.sqlite";
  ItemList empty(3);
  EXPECT_FALSE(readItems(missing.c_str(), empty.get()));
  EXPECT_TRUE(fileExists(missing));
  EXPECT_EQ(0, zp_queue_size(empty.get()));

  // Not a database (a release database deciphered with the wrong key looks like this).
  std::string garbage = dir / "garbage.sqlite";
  ASSERT_TRUE(writeTextFile(garbage, std::string(4096, '\x5a')));
  EXPECT_FALSE(readItems(garbage.c_str(), empty.get()));

  std::string path = dir / "five.sqlite";
  zp_sqlite* db = zp_sqlite_open(path.c_str());
  ASSERT_TRUE(createItemTable(db));
  for (int i = 0; i < 5; ++i) {
    std::string name = "f" + std::to_string(i);
    ASSERT_TRUE(writeItem(nullptr, db, name.c_str(), "00", nullptr, 0, i, i, 0, 0));
  }
  zp_sqlite_close(db);
  ItemList three(3);
  EXPECT_TRUE(readItems(path.c_str(), three.get()));
  ASSERT_EQ(3, zp_queue_size(three.get()));
  for (int i = 0; i < 3; ++i) EXPECT_EQ("f" + std::to_string(i), three.at(i)->path);
}

// The release database comes from the server. A view as its item table once made the reader run
// the server's own SQL (an endless recursive query hung planning; texts of hundreds of megabytes
// were copied whole). Anything but the package table is refused before a row is read, and rows
// whose texts break the bounds are skipped without being copied.
TEST(StoreTest, ReleaseReaderTakesOnlyThePackageTable) {
  const std::string digest = "D41D8CD98F00B204E9800998ECF8427E";
  const std::string viewColumns =
      " as md5, 0 as time, 0 as require, 1 as capacity, 1 as usize, 0 as compress, 0 as extract";
  struct Case {
    const char* what;
    std::string sql;  // run on a release of two good rows
    bool ok;
    int rows;
    int skipped;
  };
  const std::vector<Case> cases = {
      {"the package table", "", true, 2, 0},
      {"endless recursive view",
       "drop table item; create view item as with recursive r(n) as (select 1 union all select "
       "n + 1 from r) select 'f' || n as path, '" + digest + "'" + viewColumns + " from r;",
       false, 0, 0},
      {"billion-row view",
       "drop table item; create view item as with recursive r(n) as (select 1 union all select "
       "n + 1 from r limit 1000000000) select 'f' || n as path, '" + digest + "'" + viewColumns +
           " from r;",
       false, 0, 0},
      {"view of 200 MB texts",
       "drop table item; create view item as with recursive r(n) as (select 1 union all select "
       "n + 1 from r limit 20) select replace(hex(zeroblob(200000000)), '00', 'a') as path, "
       "'" + digest + "'" + viewColumns + " from r;",
       false, 0, 0},
      {"column missing",
       "create table t as select path, md5, time, require, capacity, usize, compress from item; "
       "drop table item; alter table t rename to item;",
       false, 0, 0},
      {"column extra", "alter table item add column more text;", false, 0, 0},
      {"columns out of order",
       "create table t as select md5, path, time, require, capacity, usize, compress, extract "
       "from item; drop table item; alter table t rename to item;",
       false, 0, 0},
      {"generated column",
       "create table t (path text, md5 text, time datetime, require boolean, capacity integer, "
       "usize integer, compress boolean, extract boolean, g text generated always as "
       "(replace(hex(zeroblob(1000)), '00', 'a'))); insert into t (path, md5) select path, "
       "md5 from item; drop table item; alter table t rename to item;",
       false, 0, 0},
      {"no item table", "drop table item;", false, 0, 0},
      {"texts past their bounds",
       "insert into item (path, md5, time, require, capacity, usize, compress, extract) values "
       "(replace(hex(zeroblob(1024)), '00', 'p'), '" + digest + "', 0, 0, 1, 1, 0, 0), "
       "('c.txt', '" + digest + "0', 0, 0, 1, 1, 0, 0), ('d' || char(0) || 'e', '" + digest +
           "', 0, 0, 1, 1, 0, 0), (replace(hex(zeroblob(1022)), '00', 'q') || 'q', '" + digest +
           "', 0, 0, 1, 1, 0, 0);",
       true, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string path = dir / "release.sqlite";
    zp_sqlite* db = zp_sqlite_open(path.c_str());
    ASSERT_TRUE(createItemTable(db));
    ASSERT_TRUE(writeItem(nullptr, db, "a.txt", digest.c_str(), nullptr, 0, 1, 1, 0, 0));
    ASSERT_TRUE(writeItem(nullptr, db, "b/c.txt", digest.c_str(), nullptr, 1, 2, 2, 1, 1));
    if (!c.sql.empty()) {
      ASSERT_TRUE(zp_sqlite_execute_sql(db, c.sql.c_str(), nullptr, nullptr, nullptr));
    }
    zp_sqlite_close(db);
    std::string before = readTextFile(path);

    ItemList items(100);
    std::string why;
    std::vector<std::string> refused;
    auto start = std::chrono::steady_clock::now();
    bool ok = readReleaseItems(path.c_str(), items.get(), &why, &refused);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(c.ok, ok) << why;
    EXPECT_EQ(c.ok, why.empty()) << why;
    EXPECT_EQ(c.rows, zp_queue_size(items.get()));
    if (c.ok) {
      EXPECT_EQ(c.skipped, int(refused.size()));
    }
    for (int i = 0; i < zp_queue_size(items.get()); ++i) {
      EXPECT_LE(std::string(items.at(i)->path).size(), kItemPathLimit);
      EXPECT_EQ(digest, items.at(i)->md5);
    }
    // Read-only: the file is as it came and nothing was made beside it.
    EXPECT_TRUE(before == readTextFile(path));
    EXPECT_EQ(1, std::distance(std::filesystem::directory_iterator(dir.path()),
                               std::filesystem::directory_iterator()));
  }
  // A file that is not there is not made.
  TempDir dir;
  ItemList items(3);
  std::string why;
  EXPECT_FALSE(readReleaseItems((dir / "none.sqlite").c_str(), items.get(), &why));
  EXPECT_FALSE(why.empty());
  EXPECT_FALSE(fileExists(dir / "none.sqlite"));

  // A damaged file whose scan of item ends early, as if the table ended there, is refused whole:
  // a shorter list would make the other installed files look stale.
  ItemList damaged(100);
  why.clear();
  const std::string journal =
      sourcePath("tests/fuzz/regressions/release_db_reader/broken-table-after-a-journal");
  EXPECT_FALSE(readReleaseItems(journal.c_str(), damaged.get(), &why));
  EXPECT_NE(std::string::npos, why.find("damaged")) << why;
  EXPECT_EQ(0, zp_queue_size(damaged.get()));
}

// Once its list is full a reader takes no more rows and ends the query there, which still counts
// as a table read.
// A package table of rows f1 .. f<rows>, each n bytes with the compress flag given.
bool writeNumberedRows(const std::string& path, int rows, int compress) {
  zp_sqlite* db = zp_sqlite_open(path.c_str());
  std::string sql =
      "insert into item with recursive r(n) as (select 1 union all select n + 1 from r limit " +
      std::to_string(rows) + ") select 'f' || n, 'D41D8CD98F00B204E9800998ECF8427E', 0, 0, n, n, " +
      std::to_string(compress) + ", 0 from r;";
  bool written =
      createItemTable(db) && zp_sqlite_execute_sql(db, sql.c_str(), nullptr, nullptr, nullptr);
  zp_sqlite_close(db);
  return written;
}

TEST(StoreTest, FullListEndsTheRead) {
  TempDir dir;
  std::string path = dir / "many.sqlite";
  ASSERT_TRUE(writeNumberedRows(path, 1000, 0));
  for (bool release : {false, true}) {
    SCOPED_TRACE(release);
    ItemList three(3);
    EXPECT_TRUE(release ? readReleaseItems(path.c_str(), three.get(), nullptr)
                        : readItems(path.c_str(), three.get()));
    ASSERT_EQ(3, zp_queue_size(three.get()));
    EXPECT_STREQ("f3", three.at(2)->path);
  }
}

// Readers that lend rows to a visitor: the visitor may end the read, and what it throws (say,
// out of memory) reaches the caller through SQLite's own frames with the connection closed.
TEST(StoreTest, VisitorsEndTheReadAndPassOnWhatTheyThrow) {
  TempDir dir;
  std::string path = dir / "many.sqlite";
  ASSERT_TRUE(writeNumberedRows(path, 100, 1));
  for (bool release : {false, true}) {
    SCOPED_TRACE(release);
    auto visit = [&](const ItemVisitor& visitor) {
      if (!release) return visitItems(path.c_str(), visitor);
      ReleaseReader reader;
      std::string why;
      EXPECT_TRUE(reader.open(path.c_str(), &why)) << why;
      EXPECT_EQ(100, reader.rowCount());
      return reader.visit(visitor, &why, nullptr);
    };
    std::vector<std::string> seen;
    EXPECT_TRUE(visit([&](const zp_item& row) {
      seen.push_back(std::string(row.path) + ":" + std::to_string(row.usize) + ":" +
                     std::to_string(row.compress));
      return seen.size() < 3;
    }));
    EXPECT_EQ((std::vector<std::string>{"f1:1:1", "f2:2:1", "f3:3:1"}), seen);
    int rows = 0;
    EXPECT_THROW(visit([&](const zp_item&) -> bool {
                   if (++rows == 50) throw std::bad_alloc();
                   return true;
                 }),
                 std::bad_alloc);
    EXPECT_EQ(50, rows);
  }
  // Nothing was left open: the file can be removed and made again at once.
  std::filesystem::remove(path);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(StoreTest, FindItemMatchesPathAndDigestExactly) {
  ItemList items(4);
  zp_queue_push_back(items.get(), newItem("a.txt", "ABC", 0, 0, 0, 1, 1));
  zp_queue_push_back(items.get(), newItem("b.txt", "DEF", 1, 1, 1, 2, 1));
  struct Case {
    const char* path;
    const char* md5;
    const char* found;  // path of the found item, or nullptr
  };
  const Case cases[] = {
      {"b.txt", "DEF", "b.txt"}, {"a.txt", "ABC", "a.txt"}, {"b.txt", "def", nullptr},
      {"B.txt", "DEF", nullptr}, {"b.txt", "DEF0", nullptr}, {"b.tx", "DEF", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.md5);
    zp_item* probe = newItem(c.path, c.md5, 0, 0, 0, 0, 0);
    zp_item* got = findItem(items.get(), probe);
    if (c.found == nullptr) {
      EXPECT_EQ(nullptr, got);
    } else {
      ASSERT_NE(nullptr, got);
      EXPECT_STREQ(c.found, got->path);
    }
    freeItem(probe);
  }
  zp_item* copy = copyItem(items.at(1));
  ASSERT_NE(nullptr, copy);
  EXPECT_NE(items.at(1)->path, copy->path);
  EXPECT_STREQ("b.txt", copy->path);
  EXPECT_EQ(1, copy->extract);
  EXPECT_EQ(2, copy->capacity);
  freeItem(copy);
}

}  // namespace

namespace {

// An installation's state database as a killed update leaves it: the main loop's transaction
// open, its journal beside the file. A read-only look cannot roll it back, so a sound state once
// looked unreadable (and its lists held one row) after every killed update.
TEST(StoreTest, StateWithAHotJournalIsSound) {
  TempDir dir;
  std::string path = dir / "state.sqlite";
  zp_sqlite* db = zp_sqlite_open(path.c_str());
  ASSERT_TRUE(createItemTable(db));
  for (int i = 0; i < 3; ++i) {
    std::string name = "kept" + std::to_string(i);
    ASSERT_TRUE(writeItem(nullptr, db, name.c_str(), "00", nullptr, 0, i, i, 0, 0));
  }
  // A cache of one page spills changed pages into the file before the commit, as a long update's
  // transaction does.
  ASSERT_TRUE(zp_sqlite_execute_sql(db, "pragma cache_size = 1", nullptr, nullptr, nullptr));
  ASSERT_TRUE(zp_sqlite_begin(db));
  for (int i = 0; i < 300; ++i) {
    std::string name = "torn" + std::to_string(i) + std::string(200, 'x');
    ASSERT_TRUE(writeItem(nullptr, db, name.c_str(), "00", nullptr, 0, i, i, 0, 0));
  }
  std::string killed = dir / "killed.sqlite";
  ASSERT_TRUE(zp_file_copy(path.c_str(), killed.c_str(), nullptr, true));
  ASSERT_TRUE(zp_file_copy((path + "-journal").c_str(), (killed + "-journal").c_str(), nullptr,
                           true));
  zp_sqlite_close(db);

  EXPECT_EQ("", stateDatabaseProblem(killed.c_str()));
  EXPECT_EQ(4, itemListCapacity(killed.c_str()));
  ItemList items(itemListCapacity(killed.c_str()));
  bool cut = true;
  EXPECT_TRUE(readItems(killed.c_str(), items.get(), &cut));
  EXPECT_FALSE(cut);
  EXPECT_EQ(3, zp_queue_size(items.get()));

  // A file that is no database, or whose item table has another layout, is not.
  std::string garbage = dir / "garbage.sqlite";
  ASSERT_TRUE(writeTextFile(garbage, std::string(4096, 'Z')));
  EXPECT_NE("", stateDatabaseProblem(garbage.c_str()));
  db = zp_sqlite_open((dir / "layout.sqlite").c_str());
  ASSERT_TRUE(createItemTable(db));
  ASSERT_TRUE(zp_sqlite_execute_sql(db, "alter table item add column more text", nullptr, nullptr,
                                    nullptr));
  zp_sqlite_close(db);
  EXPECT_NE("", stateDatabaseProblem((dir / "layout.sqlite").c_str()));
  EXPECT_EQ("", stateDatabaseProblem((dir / "missing.sqlite").c_str()));
}

}  // namespace

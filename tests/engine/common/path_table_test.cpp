#include "engine/common/path_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using engine::common::PathTable;

TEST(PathTableTest, FindsEachPathWithItsTextsAndKeepsTheFirst) {
  PathTable table;
  EXPECT_EQ(nullptr, table.find("a"));
  table.add("bin/game", {"AAAA", "", "1"});
  table.add("bin", {"BBBB"});
  table.add("bin/game", {"CCCC"});  // a second row of one path: the first stays
  table.add("", {"root"});
  EXPECT_EQ(3u, table.size());

  const char* game = table.find("bin/game");
  ASSERT_NE(nullptr, game);
  EXPECT_STREQ("AAAA", game);
  EXPECT_STREQ("", PathTable::next(game));
  EXPECT_STREQ("1", PathTable::next(PathTable::next(game)));
  EXPECT_STREQ("BBBB", table.find("bin"));
  EXPECT_STREQ("root", table.find(""));
  // Prefixes and extensions of a path are other paths.
  for (const char* other : {"bin/gam", "bin/game2", "bi", "bin/"}) {
    EXPECT_FALSE(table.contains(other)) << other;
  }
}

// Growing moves no entry: texts found before stay valid, every path is found after, including
// one longer than an arena block.
TEST(PathTableTest, GrowsPastManyPathsAndLongOnes) {
  PathTable table;
  table.add("first", {"kept"});
  const char* first = table.find("first");
  const std::string longPath(300 * 1024, 'x');
  table.add(longPath, {"long"});
  for (int i = 0; i < 100000; ++i)
    table.add("d" + std::to_string(i % 97) + "/f" + std::to_string(i));
  EXPECT_EQ(100002u, table.size());
  EXPECT_EQ(first, table.find("first"));
  EXPECT_STREQ("long", table.find(longPath));
  for (int i = 0; i < 100000; i += 997) {
    EXPECT_TRUE(table.contains("d" + std::to_string(i % 97) + "/f" + std::to_string(i))) << i;
  }
  std::set<std::string> visited;
  table.forEach([&](std::string_view path) {
    visited.emplace(path);
    return true;
  });
  EXPECT_EQ(table.size(), visited.size());
  int calls = 0;
  table.forEach([&](std::string_view) { return ++calls < 5; });
  EXPECT_EQ(5, calls);
}

}  // namespace

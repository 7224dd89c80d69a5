/*
 * Writes small XML files into a temporary folder, opens them through openConfig and checks what
 * the lookup calls, the two queues and the saved file say about them. Most tests follow one path:
 * configXml and pair build the text, writeTextFile stores it, openConfig reads it, and closeConfig
 * ends the configuration before the next one is opened. Pairs are looked up by key, while filters
 * have no key and are reached by position through filterAt. The last tests leave the XML aside and
 * cover the log writer, whose lines begin with a 20-character time stamp, and the program-wide
 * version name.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>

#include "engine/common/config.h"
#include "tests/support/tempdir.h"
#include "zephane.h"

namespace {

using namespace engine::common;

// The children go in as they are, without escaping, so a test can also pass groups, wrongly cased
// elements or plain padding.
std::string configXml(const std::string& children) {
  return "<?xml version=\"1.0\"?>\n<Config>\n" + children + "</Config>\n";
}

// Neither text is escaped, so callers must pass characters that may stand inside a quoted XML
// attribute.
std::string pair(const std::string& key, const std::string& value) {
  return "  <Pair key=\"" + key + "\" value=\"" + value + "\"/>\n";
}

// Reaches a filter by its position. The predicate given to zp_queue_find counts the elements it is
// shown and accepts the one whose count equals the index, so the result follows the queue's own
// order. An index past the end is never matched, the slot stays negative and the answer is null.
zp_filter* filterAt(zp_config* config, int index) {
  int slot = -1;
  struct Finder {
    int wanted;
    int seen;
  } finder{index, 0};
  void* found = nullptr;
  slot = zp_queue_find(
      config->filters, &finder,
      [](void*, const void* key) {
        // The queue hands the key back as const, but the counter has to move between calls.
        // Casting the const away is allowed because finder itself was not declared const.
        auto* f = const_cast<Finder*>(static_cast<const Finder*>(key));
        // The comparison uses the count before it is raised: with index 2 the calls compare 0, 1
        // and 2, and the third element matches.
        return f->seen++ == f->wanted;
      },
      &found);
  return slot < 0 ? nullptr : static_cast<zp_filter*>(found);
}

TEST(ConfigTest, LookupRules) {
  TempDir dir;
  std::string path = dir / "make.xml";
  ASSERT_TRUE(writeTextFile(
      path, configXml(pair("same", "1") + pair("same", "2") + pair("cdnURL", "http://x/") +
                      "  <Group><Pair key=\"nested\" value=\"n\"/></Group>\n" +
                      "  <pair key=\"lower\" value=\"l\"/>\n" + pair("timeout", "15s") +
                      pair("letters", "abc") + pair("negative", "  -7x") + pair("empty", "") +
                      "  <Pair key=\"novalue\"/>\n")));
  zp_config* config = openConfig(path.c_str(), ZP_CONFIG_MAKE);
  ASSERT_NE(nullptr, config);

  struct Case {
    const char* key;
    const char* want;  // nullptr: not found
    int number;
  };
  // The number column shows that 0 has several meanings: "abc", an empty value and a key that is
  // not there give the same answer, so only configValue can tell whether a key exists.
  const Case cases[] = {
      {"same", "1", 1},           // the first of two equal keys
      {"cdnURL", "http://x/", 0},
      {"cdnurl", nullptr, 0},     // keys are case-sensitive
      {"nested", nullptr, 0},     // only direct children of the root are read
      {"lower", nullptr, 0},      // an element "pair" is not a Pair
      {"timeout", "15s", 15},     // numbers are the leading decimal digits
      {"letters", "abc", 0},
      {"negative", "  -7x", -7},
      {"empty", "", 0},
      {"novalue", "", 0},         // a missing attribute reads as empty
      {"missing", nullptr, 0},
  };
  for (const Case& c : cases) {
    // Names the key in a failure message, since the checks below are the same lines for each case.
    SCOPED_TRACE(c.key);
    const char* got = configValue(config, c.key);
    if (c.want == nullptr) {
      EXPECT_EQ(nullptr, got);
    } else {
      ASSERT_NE(nullptr, got);
      EXPECT_STREQ(c.want, got);
    }
    EXPECT_EQ(c.number, configNumber(config, c.key));
  }
  closeConfig(config);
  // The test reads the struct after closing it: a closed configuration answers lookups with null
  // and holds neither a queue nor a document.
  EXPECT_EQ(nullptr, configValue(config, "same"));
  EXPECT_EQ(nullptr, config->pairs);
  EXPECT_EQ(nullptr, config->document);
}

TEST(ConfigTest, FilterCodes) {
  TempDir dir;
  std::string path = dir / "make.xml";
  // The six filters stand in the same order as the cases below, which are compared by position.
  ASSERT_TRUE(writeTextFile(
      path, configXml("<Filter step=\"packet\" type=\"exclude\" kind=\"suffix\" value=\".tmp\"/>"
                      "<Filter step=\"require\" type=\"include\" kind=\"path\" value=\"bin/\"/>"
                      "<Filter step=\"compress\" type=\"exclude\" kind=\"suffix\" value=\".png\"/>"
                      "<Filter step=\"extract\" type=\"include\" value=\"x\"/>"
                      "<Filter step=\"Compress\" type=\"Include\" kind=\"Path\"/>"
                      "<Filter step=\"\" type=\"other\" kind=\"suffixes\" value=\"v\"/>")));
  zp_config* config = openConfig(path.c_str(), ZP_CONFIG_MAKE);
  ASSERT_NE(nullptr, config);
  struct Case {
    int step, type, kind;
    const char* value;
  };
  // A word that is not recognised becomes -1, yet its filter stays in the queue with its value.
  // Words are compared whole: "suffixes" does not count as "suffix".
  const Case cases[] = {
      {ZP_STEP_PACKET, ZP_FILTER_EXCLUDE, ZP_KIND_SUFFIX, ".tmp"},
      {ZP_STEP_REQUIRE, ZP_FILTER_INCLUDE, ZP_KIND_PATH, "bin/"},
      {ZP_STEP_COMPRESS, ZP_FILTER_EXCLUDE, ZP_KIND_SUFFIX, ".png"},
      {ZP_STEP_EXTRACT, ZP_FILTER_INCLUDE, -1, "x"},  // no kind attribute
      {-1, -1, -1, ""},                               // letter case matters
      {-1, -1, -1, "v"},
  };
  // Stops here if a filter was dropped or added, because the positions below would then no longer
  // match.
  ASSERT_EQ(6, zp_queue_size(config->filters));
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    zp_filter* filter = filterAt(config, i);
    ASSERT_NE(nullptr, filter);
    EXPECT_EQ(cases[i].step, filter->step);
    EXPECT_EQ(cases[i].type, filter->type);
    EXPECT_EQ(cases[i].kind, filter->kind);
    EXPECT_STREQ(cases[i].value, filter->value);
  }
  closeConfig(config);
}

TEST(ConfigTest, KeepsFirst64PairsAndCutsLongValues) {
  TempDir dir;
  std::string path = dir / "many.xml";
  std::string children;
  for (int i = 0; i < 70; ++i) children += pair("k" + std::to_string(i), std::to_string(i));
  // This is the 71st Pair, so it falls to the limit of 64 along with k64 to k69. The cut of long
  // values is therefore tested further down with a file of its own.
  children += pair("long", std::string(3000, 'v'));
  ASSERT_TRUE(writeTextFile(path, configXml(children)));
  zp_config* config = openConfig(path.c_str(), ZP_CONFIG_UPDATE);
  ASSERT_NE(nullptr, config);
  EXPECT_EQ(64, zp_queue_size(config->pairs));
  // Keys count from 0, so k63 is the 64th and last Pair kept, and k64 is the first one left out.
  EXPECT_STREQ("63", configValue(config, "k63"));
  EXPECT_EQ(nullptr, configValue(config, "k64"));
  closeConfig(config);

  // The same for Filters: the first 64 are kept in document order.
  children.clear();
  for (int i = 0; i < 70; ++i) {
    children += "  <Filter step=\"packet\" type=\"exclude\" value=\"f" + std::to_string(i) +
                "\"/>\n";
  }
  ASSERT_TRUE(writeTextFile(path, configXml(children)));
  config = openConfig(path.c_str(), ZP_CONFIG_MAKE);
  ASSERT_NE(nullptr, config);
  EXPECT_EQ(64, zp_queue_size(config->filters));
  // Asserted first because the next line reads through the pointer.
  ASSERT_NE(nullptr, filterAt(config, 63));
  EXPECT_STREQ("f63", filterAt(config, 63)->value);
  closeConfig(config);

  ASSERT_TRUE(writeTextFile(path, configXml(pair("long", std::string(3000, 'v')))));
  config = openConfig(path.c_str(), ZP_CONFIG_UPDATE);
  ASSERT_NE(nullptr, configValue(config, "long"));
  // Of 3000 characters the first 1023 remain. Comparing with a std::string checks the exact length
  // as well as the text.
  EXPECT_EQ(std::string(1023, 'v'), configValue(config, "long"));
  closeConfig(config);
}

TEST(ConfigTest, MissingMalformedAndUnknownType) {
  TempDir dir;
  // An unknown type is the one case here that yields no configuration at all, and the attempt must
  // not create the file either.
  EXPECT_EQ(nullptr, openConfig((dir / "a.xml").c_str(), 3));
  EXPECT_FALSE(fileExists(dir / "a.xml"));

  // The second text holds a complete Pair but never closes its root. Nothing of it may be kept: a
  // file that fails to parse gives an empty configuration, not the part read before the error.
  for (const char* text : {"", "<Config><Pair key=\"a\" value=\"1\"/>", "not xml at all <<"}) {
    SCOPED_TRACE(text);
    std::string path = dir / "bad.xml";
    ASSERT_TRUE(writeTextFile(path, text));
    zp_config* config = openConfig(path.c_str(), ZP_CONFIG_MAKE);
    ASSERT_NE(nullptr, config);
    EXPECT_EQ(0, zp_queue_size(config->pairs));
    EXPECT_EQ(nullptr, configValue(config, "a"));
    closeConfig(config);
  }
  zp_config* config = openConfig((dir / "missing.xml").c_str(), ZP_CONFIG_MAKE);
  ASSERT_NE(nullptr, config);
  // The queues exist even without a file, so callers can ask for their size without testing for
  // null first.
  EXPECT_NE(nullptr, config->pairs);
  EXPECT_EQ(0, zp_queue_size(config->pairs));
  EXPECT_EQ(0, zp_queue_size(config->filters));
  closeConfig(config);
}

// A configuration is a page of text: a file past 4 MiB (a manifest padded without end) is not
// parsed at all, however well-formed it is.
TEST(ConfigTest, FileTooLargeIsNotRead) {
  TempDir dir;
  // The XML around the padding takes 69 characters. The first file thus has 4194173, just under
  // the limit of 4194304, and the second has 4194373, just over it.
  for (size_t padding : {size_t{4 << 20} - 200, size_t{4 << 20}}) {
    SCOPED_TRACE(padding);
    std::string path = dir / "big.xml";
    ASSERT_TRUE(writeTextFile(path, configXml(pair("a", "1") + std::string(padding, ' '))));
    zp_config* config = openConfig(path.c_str(), ZP_CONFIG_MAKE);
    ASSERT_NE(nullptr, config);
    // The Pair stands before the padding, so a count of 0 shows that the large file was refused as
    // a whole and not read up to the limit.
    EXPECT_EQ(padding < (4u << 20) ? 1 : 0, zp_queue_size(config->pairs));
    closeConfig(config);
  }
}

TEST(ConfigTest, SetPairValueThenSave) {
  TempDir dir;
  std::string path = dir / "in.xml";
  ASSERT_TRUE(writeTextFile(path, configXml(pair("a", "1") + pair("a", "first-only") +
                                            "  <Pair key=\"bare\"/>\n" + pair("b", "2"))));
  zp_config* config = openConfig(path.c_str(), ZP_CONFIG_MAKE);
  ASSERT_NE(nullptr, config);

  configSetPairValue(config, "a", "x<&>\"'y");  // text that needs escaping in XML
  configSetPairValue(config, "bare", "set");   // no value attribute: record only
  // Setting a key that has no Pair adds none, which the count of 4 after reopening confirms. The
  // null configuration on the next line must be tolerated.
  configSetPairValue(config, "nobody", "z");
  configSetPairValue(nullptr, "a", "z");
  EXPECT_STREQ("x<&>\"'y", configValue(config, "a"));
  EXPECT_STREQ("set", configValue(config, "bare"));

  std::string saved = dir / "sub/out.xml";
  saveConfig(config, (dir / "out.xml").c_str());
  closeConfig(config);
  saveConfig(config, saved.c_str());  // closed: nothing written
  EXPECT_FALSE(fileExists(saved));

  std::string text = readTextFile(dir / "out.xml");
  // Searching backwards from position 0 can only match at the very start, so this tests that the
  // text begins with the declaration.
  EXPECT_EQ(0u, text.rfind("<?xml version=\"1.0\"?>", 0)) << text;
  EXPECT_NE(std::string::npos, text.find("\n\t<Pair")) << "children indented with tabs";
  // Reading the saved file again separates what reached the document from what was only in memory:
  // "a" comes back with its special characters intact, while "bare" is empty again because it had
  // no attribute to change.
  config = openConfig((dir / "out.xml").c_str(), ZP_CONFIG_MAKE);
  EXPECT_STREQ("x<&>\"'y", configValue(config, "a"));
  EXPECT_STREQ("", configValue(config, "bare"));
  EXPECT_STREQ("2", configValue(config, "b"));
  EXPECT_EQ(4, zp_queue_size(config->pairs));
  EXPECT_NE(std::string::npos, readTextFile(dir / "out.xml").find("value=\"first-only\""))
      << "only the first Pair of a key changes";
  closeConfig(config);
}

TEST(ConfigTest, WriteLogLine) {
  TempDir dir;
  EXPECT_EQ(0, writeLog(nullptr, "abc\n"));
  std::string path = dir / "log.txt";
  FILE* file = std::fopen(path.c_str(), "wb");  // binary, as the engine opens its logs
  ASSERT_NE(nullptr, file);
  // The result counts the message alone, without the stamp: 4 for "abc" and its newline, 6 for
  // "n=1234".
  EXPECT_EQ(4, writeLog(file, "abc\n"));
  EXPECT_EQ(6, writeLog(file, "%s=%d", "n", 1234));
  // Closing flushes the buffered lines, which must happen before the file is read back.
  std::fclose(file);
  std::string text = readTextFile(path);
  // Each line: "YYYY-MM-DD hh:mm:ss " and the message as given.
  auto stamped = [](const std::string& line) {
    // In the shape a 'd' stands for one digit, and the other characters must match exactly.
    const std::string shape = "dddd-dd-dd dd:dd:dd ";
    // A shorter line would be indexed past its end in the loop below.
    if (line.size() < shape.size()) return std::string("?");
    for (size_t i = 0; i < shape.size(); ++i) {
      bool digit = line[i] >= '0' && line[i] <= '9';
      if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return std::string("?");
    }
    return line.substr(shape.size());
  };
  size_t end = text.find('\n');
  ASSERT_NE(std::string::npos, end) << text;
  EXPECT_EQ("abc", stamped(text.substr(0, end)));
  // The second message was given without a newline and none is added, so it runs to the end of the
  // file.
  EXPECT_EQ("n=1234", stamped(text.substr(end + 1)));
}

// Lines of texts and whole numbers are formatted without printf; whatever the format, a line
// must say exactly what printf would.
TEST(ConfigTest, LogLinesSayWhatPrintfSays) {
  TempDir dir;
  std::string path = dir / "log.txt";
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(nullptr, file);
  std::string want;
  // Formats each line twice, once with snprintf as the reference and once through writeLog,
  // compares the two counts and collects the reference text for the comparison at the end. The
  // buffer must hold the longest line used here, which has 702 characters.
  auto check = [&](const char* format, auto... args) {
    char text[1024];
    int n = std::snprintf(text, sizeof text, format, args...);
    EXPECT_EQ(n, writeLog(file, format, args...)) << text;
    want += text;
  };
  check("a %s PID=%d rq=%d%%\n", "p/q.dat", -42, 0);
  // INT_MIN has no positive counterpart in an int, so turning a number to text by negating it
  // first would go wrong here.
  check("%d %d\n", INT_MIN, INT_MAX);
  check("%s=%0.2f to=%5d %lld\n", "dsize", 1.5, 7, 1LL << 40);
  check("%s|%s\n", "", std::string(700, 'x').c_str());  // past the line buffer
  // Even without arguments the text is a format: the doubled sign must come out as a single one.
  check("100%%\n");
  std::fclose(file);
  std::string got, text = readTextFile(path);
  // Cuts the 20-character stamp off each line and keeps its newline. This works because the
  // formats above end in a newline and contain no other.
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    got += text.substr(start + 20, end + 1 - start - 20);  // after "YYYY-MM-DD hh:mm:ss "
  EXPECT_EQ(want, got);
}

TEST(ConfigTest, MakeVersionAndSpeed) {
  const char* copy = makeSetVersion("v1");
  ASSERT_NE(nullptr, copy);
  EXPECT_STREQ("v1", makeVersion());
  // Compares addresses, not texts: the pointer returned by the setter is the stored copy itself.
  EXPECT_EQ(copy, makeVersion());
  makeSetVersion("v2");
  EXPECT_STREQ("v2", makeVersion());
  // Its own current name handed back: the copy is taken before the old name goes.
  EXPECT_STREQ("v2", makeSetVersion(makeVersion()));
  EXPECT_STREQ("v2", makeVersion());
  // Null clears the name, which also leaves this shared state unset for whatever runs next in the
  // program.
  makeSetVersion(nullptr);
  EXPECT_EQ(nullptr, makeVersion());
  EXPECT_EQ(0.0f, updateSpeed());
}

}  // namespace

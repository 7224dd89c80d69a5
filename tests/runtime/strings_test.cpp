#include "zephane/strings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Takes ownership of a returned string and gives it back as std::string ("(null)" for NULL).
std::string take(char* s) {
  std::string out = s ? s : "(null)";
  zp_free(s);
  return out;
}

TEST(StringsTest, MemoryHelpers) {
  EXPECT_EQ(reinterpret_cast<void*>(&zp_free), reinterpret_cast<void*>(&zp_args_destroy));

  char dest[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(dest, zp_memcpy(dest, nullptr, 4));
  EXPECT_EQ(dest, zp_memcpy(dest, "ab", 0));
  EXPECT_EQ('x', dest[0]);
  zp_memcpy(dest, "ab", 2);
  EXPECT_EQ(0, std::memcmp(dest, "abxx", 4));
  EXPECT_EQ(dest, zp_memset(dest, 'z', 3));
  EXPECT_EQ(0, std::memcmp(dest, "zzzx", 4));

  const unsigned char src[5] = {1, 2, 0, 4, 5};
  auto* copy = static_cast<unsigned char*>(zp_args_deep_copy(src, 5));
  ASSERT_NE(nullptr, copy);
  EXPECT_NE(static_cast<const void*>(src), copy);
  EXPECT_EQ(0, std::memcmp(src, copy, 5));
  zp_args_destroy(copy);
  zp_free(zp_args_deep_copy(nullptr, 8));  // a block of the size, contents unspecified
  EXPECT_EQ(nullptr, zp_args_deep_copy(src, -1));

  void* grown = zp_realloc(zp_malloc(4), 64);
  ASSERT_NE(nullptr, grown);
  zp_free(grown);
  zp_free(nullptr);
}

TEST(StringsTest, Integers) {
  int a = 3, b = 5;
  zp_swap(&a, &b);
  EXPECT_EQ(5, a);
  EXPECT_EQ(3, b);
  zp_swap(&a, &a);  // an exchange through one address must not zero it (the xor trick would)
  EXPECT_EQ(5, a);
  EXPECT_EQ(2, zp_min(2, 7));
  EXPECT_EQ(-7, zp_min(2, -7));
  EXPECT_EQ(7, zp_max(2, 7));
  EXPECT_EQ(2, zp_max(2, -7));
}

TEST(StringsTest, LengthCopyAndEquality) {
  EXPECT_EQ(0u, zp_strlen(nullptr));
  EXPECT_EQ(3u, zp_strlen("abc"));
  EXPECT_EQ("", take(zp_strcpy(nullptr)));
  const char* text = "a/b";
  char* copy = zp_strcpy(text);
  EXPECT_NE(text, copy);
  EXPECT_EQ("a/b", take(copy));

  EXPECT_TRUE(zp_strcmp(nullptr, ""));
  EXPECT_TRUE(zp_strcmp(nullptr, nullptr));
  EXPECT_TRUE(zp_strcmp("ab", "ab"));
  EXPECT_FALSE(zp_strcmp("ab", "abc"));
  EXPECT_FALSE(zp_strcmp("abc", "abd"));
  EXPECT_FALSE(zp_strcmp(nullptr, "a"));

  char* s = zp_strcpy("x");
  zp_strfree(&s);
  EXPECT_EQ(nullptr, s);
  zp_strfree(&s);
  zp_strfree(nullptr);
}

TEST(StringsTest, FormatIsBoundedTo1023Characters) {
  EXPECT_EQ("id=42 name=pkg", take(zp_format_string("id=%d name=%s", 42, "pkg")));
  EXPECT_EQ("", take(zp_format_string("%s", "")));
  std::string big(2000, 'q');
  std::string got = take(zp_format_string("%s", big.c_str()));
  EXPECT_EQ(std::string(1023, 'q'), got);
}

TEST(StringsTest, AppendJoinsEveryPartUntilNull) {
  EXPECT_EQ("", take(zp_append_string(nullptr, nullptr, nullptr)));
  EXPECT_EQ("a/b.xml", take(zp_append_string("a/", "b", ".xml", nullptr)));
  EXPECT_EQ("b.xml", take(zp_append_string(nullptr, "b", ".xml", nullptr)));
  EXPECT_EQ("a/.xml", take(zp_append_string("a/", nullptr, ".xml", nullptr)));
  EXPECT_EQ("ab", take(zp_append_string("a", "b", nullptr)));
  EXPECT_EQ("1234567", take(zp_append_string("1", "2", "3", "", "45", "6", "7", nullptr)));
}

TEST(StringsTest, CharacterSearches) {
  struct Case {
    const char* s;
    int start;
    int c;
    int find, first, last;
  };
  const Case cases[] = {
      {"a/b/c", 2, '/', 3, 1, 3},
      {"a/b/c", 0, '/', 1, 1, 3},
      {"a/b/c", -5, '/', 1, 1, 3},  // below 1: from the beginning
      {"a/b/c", 1, '/', 1, 1, 3},   // a start of 1 is itself searched
      {"a/b/c", 4, '/', -1, 1, 3},
      {"abc", 4, 'a', -1, 0, 0},  // past the end
      {"abc", 3, 0, 3, 3, 3},     // character 0 finds the terminating NUL
      {"abc", 1, 'z', -1, -1, -1},
      {"", 0, 0, -1, -1, -1},
      {nullptr, 0, 'a', -1, -1, -1},
      {"x\xE4y", 0, 0xE4, 1, 1, 1},  // the character is taken as a byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.s ? c.s : "(null)") + " from " + std::to_string(c.start));
    EXPECT_EQ(c.find, zp_find_char(c.s, c.start, c.c));
    EXPECT_EQ(c.first, zp_find_first_char(c.s, c.c));
    EXPECT_EQ(c.last, zp_find_last_char(c.s, c.c));
  }
}

TEST(StringsTest, StringSearches) {
  struct Case {
    const char* s;
    int start;
    const char* pattern;
    int find, first, last;
  };
  const Case cases[] = {
      {"aaa", 0, "aa", 0, 0, 1},  // the last match overlaps the first
      {"abcabc", 1, "bc", 1, 1, 4},
      {"abcabc", 2, "bc", 4, 1, 4},
      {"abcabc", 5, "bc", -1, 1, 4},
      {"abc", 4, "c", -1, 2, 2},
      {"abc", 1, "", 1, 0, 3},  // an empty pattern: the start, and the length for the last
      {"abc", 0, "abcd", -1, -1, -1},
      {"", 0, "", -1, -1, -1},
      {nullptr, 0, "a", -1, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.s ? c.s : "(null)") + " / " + c.pattern);
    EXPECT_EQ(c.find, zp_find_string(c.s, c.start, c.pattern));
    EXPECT_EQ(c.first, zp_find_first_string(c.s, c.pattern));
    EXPECT_EQ(c.last, zp_find_last_string(c.s, c.pattern));
  }
}

TEST(StringsTest, SubString) {
  struct Case {
    const char* s;
    int first, last;
    const char* want;
  };
  const Case cases[] = {
      {"abc", 0, 2, "abc"},    {"abc", 0, 1, "ab"},     {"abcdef", 2, 4, "cde"},
      {"abc", 1, 1, "(null)"},  // one character cannot be taken
      {"abc", 0, 3, "(null)"}, {"abc", 2, 1, "(null)"}, {"abc", -1, 1, "(null)"},
      {nullptr, 0, 1, "(null)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + ".." + std::to_string(c.last));
    EXPECT_EQ(c.want, take(zp_sub_string(c.s, c.first, c.last)));
  }
}

TEST(StringsTest, UrlEncode) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {nullptr, ""},
      {"", ""},
      {"a b&c~", "a+b%26c%7E"},
      {"\xE4", "%E4"},
      {"AZaz09-_.", "AZaz09%2D%5F%2E"},
      {"\x01\xFF", "%01%FF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in ? c.in : "(null)");
    EXPECT_EQ(c.want, take(zp_url_encode(c.in)));
  }
}

TEST(StringsTest, UrlDecode) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {nullptr, ""},
      {"a+b%26c", "a b&c"},
      {"%e4%E4", "\xE4\xE4"},
      {"x%zzy", "x"},   // no digits give byte 0, which ends the text
      {"50%", "50"},    // a final '%' finds nothing to convert
      {"5%4", "5\x04"},  // only as far as the text goes
      {"a%4zb", "a\x04" "b"},  // conversion stops at the first non-digit; both are consumed
      {"%-1x", "\xFF" "x"},    // strtol takes a sign; the low 8 bits are kept
      {"% 9!", "\x09!"},       // and a leading blank
      {"%2B+%2b", "+ +"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in ? c.in : "(null)");
    EXPECT_EQ(c.want, take(zp_url_decode(c.in)));
  }
  std::string every;
  for (int c = 1; c < 256; ++c) every.push_back(static_cast<char>(c));
  char* encoded = zp_url_encode(every.c_str());
  EXPECT_EQ(every, take(zp_url_decode(encoded)));
  zp_free(encoded);
}

}  // namespace

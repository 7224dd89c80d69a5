#include "zephane/md5.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "tests/support/system.h"
#include "tests/support/tempdir.h"
#include "zephane/strings.h"

namespace {

std::string take(char* s) {
  std::string out = s ? s : "(null)";
  zp_free(s);
  return out;
}

// md5sum's answer for a file (on Windows the system's own MD5), in our form: an independent
// implementation.
std::string md5sumOf(const std::string& path) {
  const std::string digest = independentMd5(path);
  return digest.empty() ? "no answer" : digest;
}

// Deterministic bytes without NUL, so the same data can also go through zp_md5_of_string.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(1 + x % 255);
  }
  return s;
}

TEST(Md5Test, Rfc1321Suite) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "D41D8CD98F00B204E9800998ECF8427E"},  // bytes 0x00, 0x04, 0x09 keep their zero
      {"a", "0CC175B9C0F1B6A831C399E269772661"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "D174AB98D277D9F5A5611C2C9F419D9F"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57EDF4A22BE3C955AC49DA2E2107B67A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.want, take(zp_md5_of_string(c.in)));
  }
  EXPECT_EQ("D41D8CD98F00B204E9800998ECF8427E", take(zp_md5_of_string(nullptr)));
}

// Lengths around the 56-byte padding limit and the 64-byte block, then around the file reader's
// 256 KiB chunk: each digest must agree with md5sum and with the string digest of the same bytes.
TEST(Md5Test, FileAndStringAgreeWithMd5sumAcrossBoundaries) {
  TempDir dir;
  const size_t lengths[] = {0,   1,   55,  56,  57,          63,         64,
                            65,  119, 120, 127, 128,         129,        (256u << 10) - 1,
                            256u << 10,    (256u << 10) + 65, (1u << 20) + 3};
  for (size_t n : lengths) {
    SCOPED_TRACE(n);
    const std::string data = pattern(n);
    const std::string path = dir / ("f" + std::to_string(n));
    ASSERT_TRUE(writeTextFile(path, data));
    const std::string file = take(zp_md5_of_file(path.c_str()));
    EXPECT_EQ(md5sumOf(path), file);
    EXPECT_EQ(file, take(zp_md5_of_string(data.c_str())));
  }
}

TEST(Md5Test, MultiMegabyteFileMatchesMd5sum) {
  TempDir dir;
  std::string data(5 * 1024 * 1024 + 3, '\0');
  uint64_t x = 88172645463325252ull;
  for (char& c : data) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 24);  // every byte value, NUL included
  }
  const std::string path = dir / "big.bin";
  ASSERT_TRUE(writeTextFile(path, data));
  std::string got = take(zp_md5_of_file(path.c_str()));
  EXPECT_EQ(md5sumOf(path), got);
  ASSERT_EQ(32u, got.size());
  for (char c : got) EXPECT_TRUE(std::isdigit(c) || (c >= 'A' && c <= 'F')) << got;
}

TEST(Md5Test, FileThatCannotBeOpened) {
  TempDir dir;
  EXPECT_EQ("(null)", take(zp_md5_of_file((dir / "missing").c_str())));
  EXPECT_EQ("(null)", take(zp_md5_of_file(dir.path().c_str())));
  EXPECT_EQ("(null)", take(zp_md5_of_file(nullptr)));
  ASSERT_TRUE(writeTextFile(dir / "empty", ""));
  EXPECT_EQ("D41D8CD98F00B204E9800998ECF8427E", take(zp_md5_of_file((dir / "empty").c_str())));
}

std::string strftimeOf(std::time_t t, const char* format) {
  std::tm local = localTimeOf(t);
  char out[64];
  std::strftime(out, sizeof out, format, &local);
  return out;
}

TEST(DateTimeTest, TemplatesUseLocalTime) {
  // A zone fourteen hours east of UTC: a stamp taken in UTC would be off by a day or more hours.
  setTimeZone("ZPT-14");
  struct Case {
    const char* format;
    const char* strftime;
  };
  const Case cases[] = {
      {"Y-M-D H:F:S", "%Y-%m-%d %H:%M:%S"},
      {"YMDHFS", "%Y%m%d%H%M%S"},
      {"'Y-M-D H:F:S'", "'%Y-%m-%d %H:%M:%S'"},
      {"y-m-d h:f:s", "y-m-d h:f:s"},
      {"[S]", "[%S]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    // The clock may pass a second boundary during the call: either side is right.
    std::time_t before = std::time(nullptr);
    std::string got = take(zp_date_time(c.format));
    std::time_t after = std::time(nullptr);
    EXPECT_TRUE(got == strftimeOf(before, c.strftime) || got == strftimeOf(after, c.strftime))
        << got << " vs " << strftimeOf(before, c.strftime);
  }
  EXPECT_EQ("(null)", take(zp_date_time("")));
  EXPECT_EQ("(null)", take(zp_date_time(nullptr)));
}

}  // namespace

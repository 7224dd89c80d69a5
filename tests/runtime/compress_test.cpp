#include "zephane/compress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tests/support/system.h"
#include "tests/support/tempdir.h"

// zlib's set-up calls pass through here, so a test can read the parameters every stream is made
// and read with: packages must stay byte-identical with any other build of the same zlib.
namespace {
std::vector<std::vector<int>>* gDeflateSetups = nullptr;  // level, method, window, memory, strategy
std::vector<int>* gInflateWindows = nullptr;
}  // namespace

extern "C" ZP_INTERPOSE int deflateInit2_(void* strm, int level, int method, int windowBits,
                                          int memLevel, int strategy, const char* version,
                                          int streamSize) {
  using Init = int (*)(void*, int, int, int, int, int, const char*, int);
  static const Init real = reinterpret_cast<Init>(nextSymbol("deflateInit2_"));
  if (gDeflateSetups) gDeflateSetups->push_back({level, method, windowBits, memLevel, strategy});
  return real(strm, level, method, windowBits, memLevel, strategy, version, streamSize);
}

extern "C" ZP_INTERPOSE int inflateInit2_(void* strm, int windowBits, const char* version,
                                          int streamSize) {
  using Init = int (*)(void*, int, const char*, int);
  static const Init real = reinterpret_cast<Init>(nextSymbol("inflateInit2_"));
  if (gInflateWindows) gInflateWindows->push_back(windowBits);
  return real(strm, windowBits, version, streamSize);
}

namespace {

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// Text that compresses the way real packages do: repeated words with some variation.
std::string wordyText(size_t n) {
  static const char* words[] = {"engine ", "package ", "update ", "player ", "editor ", "\n"};
  std::mt19937 rng(42);
  std::string out;
  while (out.size() < n) out += words[rng() % 6] + std::to_string(rng() % 100);
  out.resize(n);
  return out;
}

bool runCommand(const std::string& command) { return std::system(command.c_str()) == 0; }

// Our gzip stream of data, made with room for any stream.
std::string deflateString(const std::string& data) {
  std::string out(data.size() * 2 + 64, '\0');
  int len = static_cast<int>(out.size());
  EXPECT_EQ(0, zp_zip_compress_data(data.data(), static_cast<int>(data.size()), out.data(), &len));
  out.resize(len);
  return out;
}

// The independent tool's view of a stream: what `gzip -d` makes of it, or "<error>".
std::string gunzipWithTool(const TempDir& tmp, const std::string& stream) {
  writeTextFile(tmp / "tool.gz", stream);
  if (!runCommand("gzip -dc " + (tmp / "tool.gz") + " > " + (tmp / "tool.out") + " 2>/dev/null")) {
    return "<error>";
  }
  return readTextFile(tmp / "tool.out");
}

std::string gzipWithTool(const TempDir& tmp, const std::string& data, const std::string& flags) {
  writeTextFile(tmp / "tool.in", data);
  EXPECT_TRUE(runCommand("gzip " + flags + " -c " + (tmp / "tool.in") + " > " + (tmp / "tool.gz")));
  return readTextFile(tmp / "tool.gz");
}

// Inflates with a destination of cap bytes; returns the code and leaves the output in *out.
int inflateString(const std::string& stream, int cap, std::string* out) {
  std::string buffer(cap, '\0');
  int len = cap;
  int code = zp_zip_decompress_data(stream.data(), static_cast<uint32_t>(stream.size()),
                                    buffer.data(), &len);
  if (code == 0) buffer.resize(len);
  *out = code == 0 ? buffer : std::string();
  return code;
}

// The same deflate data in a zlib wrapper: header 78 9C, adler-32 trailer.
std::string zlibWrapped(const std::string& data) {
  std::string gzip = deflateString(data);
  uint32_t a = 1, b = 0;
  for (unsigned char c : data) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  uint32_t adler = (b << 16) | a;
  std::string out = "\x78\x9C" + gzip.substr(10, gzip.size() - 18);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(adler >> shift);
  return out;
}

// Size and FNV-1a hash of some bytes: enough to tell one stream from another.
std::string fingerprint(const std::string& bytes) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ull;
  return std::to_string(bytes.size()) + ":" + std::to_string(hash);
}

TEST(CompressTest, StreamsInflateWithGzipTool) {
  TempDir tmp;
  struct Case {
    std::string input;
    // The stream the Linux build makes of it, which the gzip tool reads back; Windows has no
    // gzip tool, but its build must make the same bytes.
    const char* stream;
  };
  const Case cases[] = {{"x", "21:13873911776037174811"},
                        {"hello", "25:5975877101312346566"},
                        {wordyText(200 * 1000), "45777:16332142070202593219"},
                        {randomBytes(70 * 1000, 1), "70043:1505112644269891870"}};
  for (const Case& c : cases) {
    const std::string& input = c.input;
    SCOPED_TRACE(input.size());
    std::string stream = deflateString(input);
    // zlib's default header: deflate, no flags, no time stamp, no extra flags, Unix.
    ASSERT_GE(stream.size(), 18u);
    EXPECT_EQ(std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10), stream.substr(0, 10));
    if (kOnWindows) {
      EXPECT_EQ(c.stream, fingerprint(stream));
    } else {
      EXPECT_EQ(input, gunzipWithTool(tmp, stream));
    }
    std::string back;
    EXPECT_EQ(0, inflateString(stream, static_cast<int>(input.size()), &back));
    EXPECT_EQ(input, back);
  }
}

TEST(CompressTest, EveryStreamUsesTheOneSetOfParameters) {
  ZP_SKIP_ON_WINDOWS("way to see the calls into the zlib linked inside zephane.dll");
  TempDir tmp;
  std::vector<std::vector<int>> deflates;
  std::vector<int> inflates;
  gDeflateSetups = &deflates;
  gInflateWindows = &inflates;
  const std::string text = wordyText(5000);
  const std::string stream = deflateString(text);
  std::string back;
  EXPECT_EQ(0, inflateString(stream, 5000, &back));
  ASSERT_TRUE(writeTextFile(tmp / "in.txt", text));
  EXPECT_TRUE(zp_zip_compress_file((tmp / "in.txt").c_str(), (tmp / "pkg").c_str(), nullptr,
                                   nullptr));
  EXPECT_EQ(0, zp_zip_decompress_file((tmp / "pkg").c_str(), (tmp / "out.txt").c_str(), 5000));
  gDeflateSetups = nullptr;
  gInflateWindows = nullptr;

  // Default level, deflate, a 32 KiB window behind the gzip wrapper, memory level 8, default
  // strategy; inflation, when zlib does it (isa-l, where the build has it, never calls zlib's),
  // takes the gzip wrapper only.
  const std::vector<int> parameters = {-1, 8, 31, 8, 0};
  EXPECT_EQ((std::vector<std::vector<int>>{parameters, parameters}), deflates);
  EXPECT_TRUE(inflates.empty() || inflates == (std::vector<int>{31, 31}))
      << inflates.size() << " inflate set-ups";
}

TEST(CompressTest, InflatesStreamsOfGzipTool) {
  ZP_SKIP_ON_WINDOWS("gzip tool to make the streams");
  TempDir tmp;
  std::string text = wordyText(100 * 1000);
  // -n leaves out name and time; without it the header carries both, which inflate skips.
  for (const char* flags : {"-n -6", "-n -1", "-n -9", "-6"}) {
    SCOPED_TRACE(flags);
    std::string stream = gzipWithTool(tmp, text, flags);
    std::string back;
    EXPECT_EQ(0, inflateString(stream, static_cast<int>(text.size()) + 100, &back));
    EXPECT_EQ(text, back);
    // Whatever follows the stream is ignored.
    EXPECT_EQ(0, inflateString(stream + "trailing junk", static_cast<int>(text.size()), &back));
    EXPECT_EQ(text, back);
  }
}

TEST(CompressTest, NonGzipInputIsDataError) {
  std::string text = wordyText(5000);
  std::string gzip = deflateString(text);
  std::string damagedCrc = gzip;
  damagedCrc[damagedCrc.size() - 6] ^= 0x55;
  struct Case {
    const char* what;
    std::string stream;
  };
  const Case cases[] = {
      {"zlib-wrapped", zlibWrapped(text)},
      {"raw deflate", gzip.substr(10, gzip.size() - 18)},
      {"plain text", text},
      {"damaged checksum", damagedCrc},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string buffer(text.size() + 10, '\0');
    int len = static_cast<int>(buffer.size());
    EXPECT_EQ(-3, zp_zip_decompress_data(c.stream.data(), static_cast<uint32_t>(c.stream.size()),
                                         buffer.data(), &len));
    EXPECT_EQ(static_cast<int>(buffer.size()), len);  // untouched on failure
  }
}

TEST(CompressTest, DecompressStopsAtDestinationOrInputEnd) {
  std::string text = wordyText(50 * 1000);
  std::string stream = deflateString(text);
  std::string out;
  // A full destination ends the inflate without error.
  EXPECT_EQ(0, inflateString(stream, 1000, &out));
  EXPECT_EQ(text.substr(0, 1000), out);
  // Input used up before the trailer: what came out so far, no error.
  EXPECT_EQ(
      0, inflateString(stream.substr(0, stream.size() / 2), static_cast<int>(text.size()), &out));
  EXPECT_LT(out.size(), text.size());
  EXPECT_EQ(text.substr(0, out.size()), out);
  // Nothing to fill or nothing to read.
  EXPECT_EQ(0, inflateString(stream, 0, &out));
  EXPECT_EQ("", out);
  int len = 10;
  char buffer[10];
  EXPECT_EQ(0, zp_zip_decompress_data(stream.data(), 0, buffer, &len));
  EXPECT_EQ(0, len);
}

TEST(CompressTest, CompressDataFailures) {
  std::string input = randomBytes(1000, 2);
  char buffer[64];
  int len = sizeof buffer;
  EXPECT_EQ(-1, zp_zip_compress_data(input.data(), 0, buffer, &len));
  EXPECT_EQ(-1, zp_zip_compress_data(nullptr, 10, buffer, &len));
  EXPECT_EQ(64, len);
  // A destination too small for random data fills up: either while input remains (how much is
  // left over) or while the stream is being finished (-1); the length stays as it was.
  int code = zp_zip_compress_data(input.data(), static_cast<int>(input.size()), buffer, &len);
  EXPECT_TRUE(code == -1 || (code > 0 && code <= 1000)) << code;
  EXPECT_EQ(64, len);
}

TEST(CompressTest, CompressFileWritesStreamAndReportsSizes) {
  TempDir tmp;
  std::string text = wordyText(30 * 1000);
  ASSERT_TRUE(writeTextFile(tmp / "in.txt", text));
  for (auto* compress : {&zp_zip_compress_file, &zp_zip_compress_multifile}) {
    int size = -5, result = -5;
    std::string dst = tmp / "out/sub/pkg.zip";
    EXPECT_TRUE(compress((tmp / "in.txt").c_str(), dst.c_str(), &size, &result));
    EXPECT_EQ(static_cast<int>(text.size()), size);
    std::string stream = readTextFile(dst);
    EXPECT_EQ(static_cast<int>(stream.size()), result);
    EXPECT_EQ(deflateString(text), stream);
    if (!kOnWindows) {
      EXPECT_EQ(text, gunzipWithTool(tmp, stream));
    }
  }
  // Out pointers may be NULL.
  EXPECT_TRUE(
      zp_zip_compress_file((tmp / "in.txt").c_str(), (tmp / "p2").c_str(), nullptr, nullptr));
}

TEST(CompressTest, CompressFileOutcomesWithoutStream) {
  TempDir tmp;
  // A 5-byte file's stream is longer than 10 bytes: stored as it is, result 0.
  ASSERT_TRUE(writeTextFile(tmp / "tiny", "hello"));
  int size = -5, result = -5;
  EXPECT_FALSE(
      zp_zip_compress_file((tmp / "tiny").c_str(), (tmp / "tiny.pkg").c_str(), &size, &result));
  EXPECT_EQ(5, size);
  EXPECT_EQ(0, result);
  EXPECT_EQ("hello", readTextFile(tmp / "tiny.pkg"));

  // Missing or empty source: nothing written, result -1.
  ASSERT_TRUE(writeTextFile(tmp / "empty", ""));
  for (const char* name : {"missing", "empty"}) {
    SCOPED_TRACE(name);
    size = result = -5;
    std::string dst = tmp / (std::string(name) + ".pkg");
    EXPECT_FALSE(zp_zip_compress_file((tmp / name).c_str(), dst.c_str(), &size, &result));
    EXPECT_EQ(0, size);
    EXPECT_EQ(-1, result);
    EXPECT_FALSE(fileExists(dst));
  }

  // A destination that cannot be created: result -1.
  ASSERT_TRUE(writeTextFile(tmp / "big", wordyText(1000)));
  ASSERT_TRUE(writeTextFile(tmp / "afile", "x"));
  size = result = -5;
  EXPECT_FALSE(
      zp_zip_compress_file((tmp / "big").c_str(), (tmp / "afile/pkg").c_str(), &size, &result));
  EXPECT_EQ(1000, size);
  EXPECT_EQ(-1, result);
}

TEST(CompressTest, DecompressFile) {
  TempDir tmp;
  std::string text = wordyText(3 * 1000 * 1000);  // several steps of the streamed inflate
  int n = static_cast<int>(text.size());
  // Windows has no gzip tool: there the library's own stream stands in.
  ASSERT_TRUE(writeTextFile(tmp / "pkg.gz",
                            kOnWindows ? deflateString(text) : gzipWithTool(tmp, text, "-n")));
  std::string src = tmp / "pkg.gz";

  EXPECT_EQ(0, zp_zip_decompress_file(src.c_str(), (tmp / "a/b/exact").c_str(), n));
  EXPECT_TRUE(text == readTextFile(tmp / "a/b/exact"));
  // A smaller expected size writes that many bytes; a larger one the whole content.
  for (int expected : {0, 100, 300 * 1000}) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(0, zp_zip_decompress_file(src.c_str(), (tmp / "small").c_str(), expected));
    EXPECT_TRUE(text.substr(0, expected) == readTextFile(tmp / "small"));
  }
  EXPECT_EQ(0, zp_zip_decompress_file(src.c_str(), (tmp / "large").c_str(), n * 2));
  EXPECT_TRUE(text == readTextFile(tmp / "large"));

  ASSERT_TRUE(writeTextFile(tmp / "empty.gz", ""));
  EXPECT_EQ(4, zp_zip_decompress_file((tmp / "missing.gz").c_str(), (tmp / "o1").c_str(), n));
  EXPECT_EQ(4, zp_zip_decompress_file((tmp / "empty.gz").c_str(), (tmp / "o2").c_str(), n));
  ASSERT_TRUE(writeTextFile(tmp / "afile", "x"));
  EXPECT_EQ(2, zp_zip_decompress_file(src.c_str(), (tmp / "afile/o3").c_str(), n));
  EXPECT_FALSE(fileExists(tmp / "o1"));
  EXPECT_FALSE(fileExists(tmp / "o2"));

  // Only a regular file is a package: a device (here one that never ends) is refused like a
  // missing file instead of being read.
  EXPECT_EQ(4, zp_zip_decompress_file(kDevicePath, (tmp / "o4").c_str(), 100));
  EXPECT_FALSE(fileExists(tmp / "o4"));
}

// A truncated download inflated only part way; writing it would have installed a shortened file
// over the good one as if all were well.
TEST(CompressTest, DamagedPackageLeavesInstalledFileAlone) {
  TempDir tmp;
  std::string text = wordyText(2 * 1000 * 1000);
  int n = static_cast<int>(text.size());
  std::string stream = deflateString(text);
  std::string damaged = stream;
  damaged[damaged.size() / 2] ^= 0x5A;
  std::string installed = tmp / "game/data.bin";
  ASSERT_TRUE(writeTextFile(installed, "the installed version"));
  struct Case {
    const char* what;
    std::string package;
  };
  const Case cases[] = {{"cut short", stream.substr(0, stream.size() / 2)},
                        {"trailer missing", stream.substr(0, stream.size() - 8)},
                        {"damaged", damaged},
                        {"zlib-wrapped", zlibWrapped(text)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(writeTextFile(tmp / "pkg", c.package));
    int code = zp_zip_decompress_file((tmp / "pkg").c_str(), installed.c_str(), n);
    EXPECT_EQ(-3, code);
    EXPECT_EQ("the installed version", readTextFile(installed));
  }
  // The whole package replaces the file and keeps its permissions (an executable stays one;
  // Windows has no permission bits).
  ASSERT_TRUE(setFileMode(installed, 0750));
  ASSERT_TRUE(writeTextFile(tmp / "pkg", stream));
  EXPECT_EQ(0, zp_zip_decompress_file((tmp / "pkg").c_str(), installed.c_str(), n));
  EXPECT_TRUE(text == readTextFile(installed));
  if (!kOnWindows) {
    EXPECT_EQ(0750u, fileMode(installed) & 0777u);
  }
}

// A destination whose last name part cannot take the temporary suffix still gets its file, and
// a package that fails makes none of the destination's missing folders.
TEST(CompressTest, DecompressFileLongNamesAndMissingFolders) {
  TempDir tmp;
  std::string text = wordyText(3000);
  int n = static_cast<int>(text.size());
  std::string stream = deflateString(text);
  ASSERT_TRUE(writeTextFile(tmp / "pkg", stream));
  for (size_t length : {249, 250, 255}) {
    SCOPED_TRACE(length);
    std::string dst = tmp / ("long/" + std::string(length, 'n'));
    EXPECT_EQ(0, zp_zip_decompress_file((tmp / "pkg").c_str(), dst.c_str(), n));
    EXPECT_TRUE(text == readTextFile(dst));
  }
  ASSERT_TRUE(writeTextFile(tmp / "cut", stream.substr(0, stream.size() / 2)));
  EXPECT_EQ(-3, zp_zip_decompress_file((tmp / "cut").c_str(), (tmp / "new/sub/f.bin").c_str(), n));
  EXPECT_FALSE(std::filesystem::exists(tmp / "new"));
  EXPECT_EQ(0, zp_zip_decompress_file((tmp / "pkg").c_str(), (tmp / "new/sub/f.bin").c_str(), n));
  EXPECT_TRUE(text == readTextFile(tmp / "new/sub/f.bin"));
}

}  // namespace

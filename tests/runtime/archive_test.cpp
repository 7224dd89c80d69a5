#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/support/system.h"
#include "tests/support/tempdir.h"
#include "zephane/compress.h"

namespace {

namespace fs = std::filesystem;

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// Letters that compress about fourfold, well within what the reader accepts.
std::string randomText(size_t n) {
  std::string out = randomBytes(n, 5);
  for (char& c : out) c = static_cast<char>('a' + static_cast<unsigned char>(c) % 16);
  return out;
}

std::string gzipOf(const std::string& data) {
  std::string out(data.size() * 2 + 64, '\0');
  int len = static_cast<int>(out.size());
  EXPECT_EQ(0, zp_zip_compress_data(data.data(), static_cast<int>(data.size()), out.data(), &len));
  out.resize(len);
  return out;
}

std::string le32(uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
  return out;
}

uint32_t readLe32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

std::string record(const std::string& name, const std::string& stream) {
  return le32(static_cast<uint32_t>(name.size())) + le32(static_cast<uint32_t>(stream.size())) +
         name + stream;
}

// Every regular file below root, as paths relative to root.
std::set<std::string> filesBelow(const std::string& root) {
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) out.insert(fs::relative(entry.path(), root).generic_string());
  }
  return out;
}

int unpack(const TempDir& tmp, const std::string& archive) {
  writeTextFile(tmp / "in.pack", archive);
  fs::create_directories(tmp / "dest");
  return zp_zip_decompress_folder((tmp / "in.pack").c_str(), (tmp / "dest/").c_str());
}

TEST(ArchiveTest, RoundTripsNestedFoldersAndSkipsEmptyFiles) {
  TempDir tmp;
  const std::map<std::string, std::string> files = {
      {"ab.txt", "hello"},
      {"sub/cd.bin", randomBytes(600 * 1000, 1)},  // read in several steps
      {"sub/deeper/still/notes.txt", randomText(10000)},
      {"zz/x", "a file of one-byte name inside a subfolder"},
      // Compresses far better than the readers' bound of 64 times the stored length: the writer
      // makes room for it after its stream.
      {"zz/zeros.bin", std::string(300 * 1000, '\0')},
  };
  for (const auto& [name, content] : files)
    ASSERT_TRUE(writeTextFile(tmp / ("top/" + name), content));
  ASSERT_TRUE(writeTextFile(tmp / "top/empty.txt", ""));
  ASSERT_TRUE(writeTextFile(tmp / "top/sub/empty", ""));

  std::string archivePath = tmp / "out/runtime.pack";
  fs::create_directories(tmp / "out");
  int size = zp_zip_compress_folder((tmp / "top/").c_str(), archivePath.c_str());
  std::string archive = readTextFile(archivePath);
  ASSERT_EQ(static_cast<int>(archive.size()), size);

  // Walk the records: N, D, name, stream, exactly to the end of the file.
  std::map<std::string, std::string> stored;
  size_t at = 0;
  while (at < archive.size()) {
    ASSERT_LE(at + 8, archive.size());
    uint32_t n = readLe32(archive, at), d = readLe32(archive, at + 4);
    ASSERT_LE(at + 8 + n + d, archive.size());
    std::string name = archive.substr(at + 8, n);
    std::string content(1000 * 1000, '\0');
    int len = static_cast<int>(content.size());
    ASSERT_EQ(0, zp_zip_decompress_data(archive.data() + at + 8 + n, d, content.data(), &len));
    content.resize(len);
    EXPECT_GE(uint64_t{d} * 64, content.size()) << name;  // within every reader's bound
    stored[name] = content;
    at += 8 + n + d;
  }
  EXPECT_EQ(files, stored);

  fs::create_directories(tmp / "copy");
  int total = zp_zip_decompress_folder(archivePath.c_str(), (tmp / "copy/").c_str());
  int want = 0;
  for (const auto& [name, content] : files) {
    EXPECT_TRUE(content == readTextFile(tmp / ("copy/" + name))) << name;
    want += static_cast<int>(content.size());
  }
  EXPECT_EQ(want, total);
  EXPECT_EQ(files.size(), filesBelow(tmp / "copy").size());  // no empty files
}

// The stream of "some text for the tool to read back" that the gzip tool reads back.
constexpr char kStreamGzipReadBack[] =
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x2b\xce\xcf\x4d\x55\x28\x49\xad\x28\x51\x48\xcb"
    "\x2f\x52\x28\xc9\x00\x72\xf2\xf3\x73\x80\x84\x42\x51\x6a\x62\x8a\x42\x52\x62\x72\x36\x00"
    "\x40\xfa\x8d\x51\x23\x00\x00\x00";

TEST(ArchiveTest, StreamsInflateWithGzipTool) {
  TempDir tmp;
  ASSERT_TRUE(writeTextFile(tmp / "top/sub/f.txt", "some text for the tool to read back"));
  ASSERT_GT(zp_zip_compress_folder((tmp / "top/").c_str(), (tmp / "a.pack").c_str()), 0);
  std::string archive = readTextFile(tmp / "a.pack");
  ASSERT_EQ(8u + 9u, 8u + readLe32(archive, 0));
  const std::string stream = archive.substr(8 + 9);
  if (kOnWindows) {
    // No gzip tool: the stream must be the one the Linux build makes, which the tool reads back.
    EXPECT_EQ(std::string(kStreamGzipReadBack, sizeof kStreamGzipReadBack - 1), stream);
    return;
  }
  writeTextFile(tmp / "f.gz", stream);
  ASSERT_EQ(0, std::system(("gzip -dc " + (tmp / "f.gz") + " > " + (tmp / "f.out")).c_str()));
  EXPECT_EQ("some text for the tool to read back", readTextFile(tmp / "f.out"));
}

TEST(ArchiveTest, NothingToPackOrUnpack) {
  TempDir tmp;
  // An empty folder packs into an empty archive; a folder that cannot be walked as well.
  fs::create_directories(tmp / "empty");
  EXPECT_EQ(0, zp_zip_compress_folder((tmp / "empty/").c_str(), (tmp / "e.pack").c_str()));
  EXPECT_EQ(0u, fs::file_size(tmp / "e.pack"));
  // An archive that cannot be created.
  EXPECT_EQ(0, zp_zip_compress_folder((tmp / "empty/").c_str(), (tmp / "no/such/a.pack").c_str()));

  EXPECT_EQ(0, unpack(tmp, ""));
  EXPECT_EQ(0, zp_zip_decompress_folder((tmp / "missing").c_str(), (tmp / "dest/").c_str()));
  // A pipe without a writer is no archive; opening it to read would wait for ever. Windows has no
  // named pipe in a folder: a device stands in.
  if (kOnWindows) {
    EXPECT_EQ(0, zp_zip_decompress_folder(kDevicePath, (tmp / "dest/").c_str()));
  } else {
    ASSERT_TRUE(makeFifo(tmp / "pipe"));
    EXPECT_EQ(0, zp_zip_decompress_folder((tmp / "pipe").c_str(), (tmp / "dest/").c_str()));
  }
  EXPECT_TRUE(filesBelow(tmp / "dest").empty());
}

// Entries that must not be written. Each is followed by a good entry, which must still arrive:
// the reader skips the bad record and goes on.
TEST(ArchiveTest, HostileEntriesWriteNothingOutsideOrShortened) {
  std::string zeros(1000 * 1000, '\0');
  std::string bomb = gzipOf(zeros);  // about 1 KB that inflates past 64 times its size
  ASSERT_LT(bomb.size() * 64, zeros.size());
  std::string text(5000, 't');
  std::string stream = gzipOf(text);
  std::string flipped = stream;
  flipped[flipped.size() - 5] ^= 1;  // its length field no longer matches
  struct Case {
    std::string name;
    std::string data;
  };
  const std::vector<Case> cases = {
      {"../x", stream},
      {"sub/../../x", stream},
      {"..\\x", stream},
      {"sub\\..\\..\\x", stream},
      {"@ABS@x", stream},  // the test folder's absolute path
      {"\\x", stream},
      {"C:x", stream},
      {"C:/x", stream},
      {std::string("x\0../../y", 9), stream},
      {"notgzip.txt", text},
      {"cut.txt", stream.substr(0, stream.size() / 2)},
      {"notrailer.txt", stream.substr(0, stream.size() - 8)},
      {"badtrailer.txt", flipped},
      {"bomb.bin", bomb},
      {"nodata.txt", ""},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    std::string name = c.name;
    if (name.rfind("@ABS@", 0) == 0) name = tmp.path() + name.substr(5);
    SCOPED_TRACE(name);
    int total = unpack(tmp, record(name, c.data) + record("good.txt", gzipOf("good")));
    EXPECT_EQ(4, total);
    EXPECT_EQ((std::set<std::string>{"in.pack", "dest/good.txt"}), filesBelow(tmp.path()));
  }
}

TEST(ArchiveTest, RecordCutShortEndsReading) {
  std::string good = record("good.txt", gzipOf("good"));
  std::string stream = gzipOf("the last file");
  std::string last = record("last.txt", stream);
  struct Case {
    const char* what;
    std::string tail;
  };
  const Case cases[] = {
      {"half a header", last.substr(0, 5)},
      {"header only", last.substr(0, 8)},
      {"name cut", last.substr(0, 8 + 4)},
      {"data one byte short", last.substr(0, last.size() - 1)},
      {"data length past the end", le32(8) + le32(0x7FFFFFF0) + "last.txt" + stream},
      {"name length past the end", le32(0xFFFFFFFF) + le32(4) + "last.txt" + stream},
      {"name length 0 ends the archive", le32(0) + le32(0) + last},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    EXPECT_EQ(4, unpack(tmp, good + c.tail));
    EXPECT_EQ((std::set<std::string>{"in.pack", "dest/good.txt"}), filesBelow(tmp.path()));
  }
}

// An entry may inflate to 64 times its stored length and not a byte more. Bytes after the stream
// count towards the stored length, which puts the bound exactly where the test wants it.
TEST(ArchiveTest, BoundIsSixtyFourTimesStoredLength) {
  for (size_t extra : {0u, 1u}) {
    SCOPED_TRACE(extra);
    TempDir tmp;
    std::string content(64 * 1000 + extra, 'z');
    std::string stream = gzipOf(content);
    ASSERT_LT(stream.size(), 1000u);
    stream.resize(1000, 'p');
    int total = unpack(tmp, record("z.bin", stream));
    EXPECT_EQ(extra == 0 ? 64000 : 0, total);
    EXPECT_EQ(extra == 0, fileExists(tmp / "dest/z.bin"));
  }
}

// An entry that fails must leave the file it would have replaced as it was.
TEST(ArchiveTest, SkippedEntryKeepsInstalledFile) {
  TempDir tmp;
  ASSERT_TRUE(writeTextFile(tmp / "dest/sub/a.txt", "installed"));
  std::string content = randomText(3000);
  std::string stream = gzipOf(content);
  EXPECT_EQ(0, unpack(tmp, record("sub/a.txt", stream.substr(0, stream.size() - 20))));
  EXPECT_EQ("installed", readTextFile(tmp / "dest/sub/a.txt"));
  EXPECT_EQ(3000, unpack(tmp, record("sub/a.txt", stream)));
  EXPECT_TRUE(content == readTextFile(tmp / "dest/sub/a.txt"));
  EXPECT_EQ((std::set<std::string>{"in.pack", "dest/sub/a.txt"}), filesBelow(tmp.path()));
}

}  // namespace

// A last name part of 249 to 255 bytes once could not take the temporary suffix, and the entry
// was never unpacked.
TEST(ArchiveTest, LongLastNamePartsUnpack) {
  for (size_t length : {249, 250, 255}) {
    for (const std::string folder : {"", "sub/"}) {
      TempDir tmp;
      std::string name = folder + std::string(length, 'n');
      SCOPED_TRACE(name.size());
      EXPECT_EQ(4, unpack(tmp, record(name, gzipOf("long"))));
      EXPECT_EQ((std::set<std::string>{name}), filesBelow(tmp / "dest"));
      EXPECT_EQ("long", readTextFile(tmp / "dest/" + name));
    }
  }
}

// Folders were made before the data inflated, so a damaged entry left its folders behind; and
// names past the length or depth bound are passed over, the reading going on after them.
TEST(ArchiveTest, SkippedEntryLeavesNoFolder) {
  std::string stream = gzipOf(std::string(5000, 't'));
  std::string deep;
  for (int i = 0; i < 65; ++i) deep += "d/";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cut/a/b.txt", stream.substr(0, stream.size() / 2)},
      {"notgzip/a.txt", std::string(100, 'x')},
      {"bomb/z.bin", gzipOf(std::string(1 << 20, '\0'))},
      {std::string(1024, 'l'), stream},
      {deep + "x.txt", stream},
  };
  for (const auto& [name, data] : cases) {
    SCOPED_TRACE(name.substr(0, 40));
    TempDir tmp;
    EXPECT_EQ(4, unpack(tmp, record(name, data) + record("good.txt", gzipOf("good"))));
    std::set<std::string> entries;
    for (const auto& e : fs::recursive_directory_iterator(tmp / "dest"))
      entries.insert(fs::relative(e.path(), tmp / "dest").string());
    EXPECT_EQ((std::set<std::string>{"good.txt"}), entries);
  }
}

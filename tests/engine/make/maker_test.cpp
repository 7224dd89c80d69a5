#include <gtest/gtest.h>
#include <sqlite3.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/store.h"
#include "engine/make/pack_cache.h"
#include "engine/make/run.h"
#include "tests/support/system.h"
#include "tests/support/tempdir.h"
#include "zephane.h"

namespace {

using namespace engine::common;

namespace fs = std::filesystem;

// Shell commands run on the fixture: the release is checked with other programs than ours. Windows
// has none of them: there the libraries behind them (SQLite, zlib) and the system's own MD5 read
// the release instead, still not through our code.
std::string quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Output {
  int status = -1;
  std::string text;
};

Output run(const std::string& command) {
  ShellRun ran = runShell(command + " 2>/dev/null");
  return {ran.status, ran.out};
}

// What the sqlite3 command line program prints for statements on a database: each row's values
// joined by '|', a line per row.
Output sqliteQuery(const std::string& db, const std::string& sql) {
  if (!kOnWindows) return run("sqlite3 -separator '|' " + quote(db) + " " + quote(sql));
  Output out;
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(handle);
    return out;
  }
  out.status = 0;
  const char* rest = sql.c_str();
  while (out.status == 0 && *rest) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(handle, rest, -1, &statement, &rest) != SQLITE_OK) {
      out.status = 1;
      break;
    }
    int step;
    while (statement && (step = sqlite3_step(statement)) == SQLITE_ROW) {
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        const unsigned char* text = sqlite3_column_text(statement, i);
        if (i > 0) out.text += '|';
        if (text) out.text += reinterpret_cast<const char*>(text);
      }
      out.text += "\n";
    }
    if (statement && step != SQLITE_DONE) out.status = 1;
    sqlite3_finalize(statement);
  }
  sqlite3_close(handle);
  return out;
}

// What gzip -dc makes of a file.
Output gunzipped(const std::string& path) {
  if (!kOnWindows) return run("gzip -dc " + quote(path));
  Output out;
  std::string stream = readTextFile(path);
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return out;  // a gzip wrapper only
  z.next_in = reinterpret_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  int code = Z_OK;
  char buffer[4096];
  while (code == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    code = inflate(&z, Z_NO_FLUSH);
    out.text.append(buffer, sizeof buffer - z.avail_out);
  }
  inflateEnd(&z);
  out.status = code == Z_STREAM_END ? 0 : 1;
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string hexKey(const std::string& key) {
  std::string bytes = key.substr(0, 8);
  bytes.resize(8, '\0');
  std::string hex;
  char two[3];
  for (char c : bytes) {
    std::snprintf(two, sizeof two, "%02X", static_cast<unsigned char>(c));
    hex += two;
  }
  return hex;
}

// OpenSSL's DES-ECB deciphering of a file with a key string's first eight bytes. Windows has no
// openssl command and its system offers no single DES: the runtime's own decipher stands in
// there (the known answers of the DES tests vouch for it).
bool decipher(const std::string& cipher, const std::string& key, const std::string& plain) {
  if (kOnWindows) return zp_decrypt_file(cipher.c_str(), plain.c_str(), key.c_str(), false);
  return run("openssl enc -d -des-ecb -nopad -K " + hexKey(key) +
             " -provider legacy -provider default -in " + quote(cipher) + " -out " +
             quote(plain)).status == 0;
}

struct Row {
  std::string path, md5;
  int require = 0;
  long capacity = 0, usize = 0;
  int compress = 0, extract = 0;
};

// The item table read by the sqlite3 command line program, ordered by path.
std::vector<Row> sqliteRows(const std::string& db, const char* order = "path") {
  Output out = sqliteQuery(db, std::string("select path, md5, require, capacity, usize, compress, "
                                           "extract from item order by ") + order);
  std::vector<Row> rows;
  if (out.status != 0) return rows;
  for (const std::string& line : lines(out.text)) {
    Row row;
    std::vector<std::string> f;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, '|')) f.push_back(field);
    if (f.size() != 7) continue;
    row.path = f[0];
    row.md5 = f[1];
    row.require = std::stoi(f[2]);
    row.capacity = std::stol(f[3]);
    row.usize = std::stol(f[4]);
    row.compress = std::stoi(f[5]);
    row.extract = std::stoi(f[6]);
    rows.push_back(row);
  }
  return rows;
}

std::string compressible(size_t size, char seed) {
  std::string text;
  while (text.size() < size) text += std::string("line of text ") + seed + " " + std::to_string(text.size()) + "\n";
  text.resize(size);
  return text;
}

std::string noise(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (char& b : bytes) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<char>(seed >> 16);
  }
  return bytes;
}

// What the callbacks saw.
struct Calls {
  std::vector<std::string> paths;
  std::vector<int32_t> totals;
  std::vector<int32_t> sizes;
  int done = 0;
  std::string version;
  int32_t doneTotal = -1;
};
Calls calls;

void onFile(const char* path, int32_t total, int32_t size) {
  calls.paths.push_back(path);
  calls.totals.push_back(total);
  calls.sizes.push_back(size);
}

void onDone(const char* version, int32_t total) {
  ++calls.done;
  calls.version = version ? version : "(null)";
  calls.doneTotal = total;
}

class MakerTest : public ::testing::Test {
 protected:
  void SetUp() override { calls = Calls(); }

  std::string input() const { return dir_ / "in/"; }
  std::string output() const { return dir_ / "out/"; }
  std::string release(const std::string& version) const { return output() + version + "/"; }

  void file(const std::string& relative, const std::string& content) {
    ASSERT_TRUE(writeTextFile(input() + relative, content));
    sources_[relative] = content;
  }

  std::string writeConfig(const std::string& filters, const std::string& extraPairs = "",
                          bool withOutput = true) {
    std::string path = dir_ / "make.xml";
    std::string text = "<?xml version=\"1.0\"?>\n<Make>\n";
    text += "<Pair key=\"Input\" value=\"" + input() + "\"/>\n";
    if (withOutput) text += "<Pair key=\"Output\" value=\"" + output() + "\"/>\n";
    text += "<Pair key=\"Remote\" value=\"release.sqlite\"/>\n";
    text += "<Pair key=\"Require\" value=\"require.zip\"/>\n";
    text += extraPairs + filters + "</Make>\n";
    EXPECT_TRUE(writeTextFile(path, text));
    return path;
  }

  std::vector<std::string> releaseFiles(const std::string& version) const {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(release(version), ignored)) {
      if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir_;
  std::map<std::string, std::string> sources_;
};

const char* kFixtureFilters =
    "<Filter step=\"packet\" type=\"exclude\" kind=\"suffix\" value=\".tmp\"/>\n"
    "<Filter step=\"require\" type=\"include\" kind=\"path\" value=\"/bin/\"/>\n"
    "<Filter step=\"require\" type=\"exclude\" kind=\"path\" value=\"nope\"/>\n"
    "<Filter step=\"compress\" type=\"exclude\" kind=\"suffix\" value=\".png\"/>\n";

TEST_F(MakerTest, ReleaseCheckedByIndependentTools) {
  file("data/level/one.txt", compressible(3000, 'a'));
  file("data/it's a file.txt", compressible(1500, 'b'));
  file("a/dup1.bin", compressible(2000, 'd'));
  file("b/dup2.bin", compressible(2000, 'd'));
  file("empty.txt", "");  // selected for compression: a plain empty package, as the update expects
  file("img/pic.png", noise(600, 1));
  file("img/pic.png.bak", compressible(800, 'p'));  // ".png" occurs in the path: plain as well
  file("bin/run.dll", compressible(5000, 'r'));
  file("bin/sub/lib.dll", noise(300, 2));
  file("bin/nope.dll", compressible(900, 'n'));  // require-exclude wins over require-include
  file("t", "hi");  // gzip does not fit in twice its size: stored as a plain package
  file("skip.tmp", "left out");
  std::string config = writeConfig(kFixtureFilters);
  makeSetVersion("v1");
  zpMake(config.c_str(), onFile, onDone, false);
  EXPECT_EQ(nullptr, makeVersion());

  std::string rel = release("v1");
  std::vector<Row> rows = sqliteRows(rel + "release.sqlite");
  struct Want {
    const char* path;
    int require, compress, extract;
  };
  const Want want[] = {
      {"a/dup1.bin", 0, 1, 1},      {"b/dup2.bin", 0, 1, 1},         {"bin/nope.dll", 0, 1, 1},
      {"bin/run.dll", 1, 1, 1},     {"bin/sub/lib.dll", 1, 1, 1},    {"data/it's a file.txt", 0, 1, 1},
      {"data/level/one.txt", 0, 1, 1}, {"empty.txt", 0, 0, 0},      {"img/pic.png", 0, 0, 0},
      {"img/pic.png.bak", 0, 0, 0},
      {"t", 0, 0, 0},
  };
  ASSERT_EQ(std::size(want), rows.size());
  std::set<std::string> digests;
  long total = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.path);
    EXPECT_EQ(want[i].path, row.path);
    EXPECT_EQ(want[i].require, row.require);
    EXPECT_EQ(want[i].compress, row.compress);
    EXPECT_EQ(want[i].extract, row.extract);
    const std::string& source = sources_[row.path];
    EXPECT_EQ(static_cast<long>(source.size()), row.capacity);
    std::string package = rel + row.md5 + ".pkg";
    EXPECT_EQ(row.md5, independentMd5(package));
    EXPECT_EQ(row.usize, static_cast<long>(fs::file_size(package)));
    if (row.compress) {
      Output inflated = gunzipped(package);
      EXPECT_EQ(0, inflated.status);
      EXPECT_EQ(source, inflated.text);
    } else {
      EXPECT_EQ(row.capacity, row.usize);
      EXPECT_EQ(source, readTextFile(package));
    }
    digests.insert(row.md5);
    total += row.usize;
  }
  EXPECT_EQ(rows[0].md5, rows[1].md5) << "identical files share one package";

  // Exactly one package per distinct digest, the two databases and the archive; no work files.
  std::vector<std::string> expectedFiles;
  for (const std::string& d : digests) expectedFiles.push_back(d + ".pkg");
  expectedFiles.push_back("release.sqlite");
  expectedFiles.push_back("require.zip");
  std::sort(expectedFiles.begin(), expectedFiles.end());
  EXPECT_EQ(expectedFiles, releaseFiles("v1"));

  // The required-files archive: records of name length, data length, name, gzip stream.
  std::string archive = readTextFile(rel + "require.zip");
  std::map<std::string, std::string> unpacked;
  size_t at = 0;
  while (at + 8 <= archive.size()) {
    uint32_t n, d;
    std::memcpy(&n, archive.data() + at, 4);
    std::memcpy(&d, archive.data() + at + 4, 4);
    ASSERT_LE(at + 8 + n + d, archive.size());
    std::string name = archive.substr(at + 8, n);
    std::string stream = dir_ / "stream.gz";
    ASSERT_TRUE(writeTextFile(stream, archive.substr(at + 8 + n, d)));
    Output inflated = gunzipped(stream);
    EXPECT_EQ(0, inflated.status) << name;
    unpacked[name] = inflated.text;
    at += 8 + n + d;
  }
  EXPECT_EQ(archive.size(), at);
  std::map<std::string, std::string> required = {{"bin/run.dll", sources_["bin/run.dll"]},
                                                 {"bin/sub/lib.dll", sources_["bin/sub/lib.dll"]}};
  EXPECT_EQ(required, unpacked);
  EXPECT_EQ(sources_["bin/run.dll"], readTextFile(rel + "require/bin/run.dll"));

  // Callbacks: one per row in the order the rows were written, with running totals.
  std::vector<Row> byInsertion = sqliteRows(rel + "release.sqlite", "rowid");
  ASSERT_EQ(byInsertion.size(), calls.paths.size());
  int32_t running = 0;
  for (size_t i = 0; i < calls.paths.size(); ++i) {
    EXPECT_EQ(input() + byInsertion[i].path, calls.paths[i]);
    EXPECT_EQ(byInsertion[i].usize, calls.sizes[i]);
    running += calls.sizes[i];
    EXPECT_EQ(running, calls.totals[i]);
  }
  EXPECT_EQ(1, calls.done);
  EXPECT_EQ("v1", calls.version);
  EXPECT_EQ(total, calls.doneTotal);

  // The same input enciphered: OpenSSL's DES-ECB with the default key gives back the table.
  makeSetVersion("v2");
  zpMake(config.c_str(), nullptr, nullptr, true);
  std::string plain = dir_ / "deciphered.sqlite";
  ASSERT_TRUE(decipher(release("v2") + "release.sqlite", "718305573", plain));
  std::vector<Row> again = sqliteRows(plain);
  ASSERT_EQ(rows.size(), again.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].path, again[i].path);
    EXPECT_EQ(rows[i].md5, again[i].md5);
    EXPECT_EQ(rows[i].usize, again[i].usize);
  }
  EXPECT_EQ(std::string::npos, readTextFile(release("v2") + "release.sqlite").find("SQLite format"));
}

// Archive records keyed by name; the record order is the walk's and may differ.
std::map<std::string, std::string> archiveRecords(const std::string& archive) {
  std::map<std::string, std::string> records;
  size_t at = 0;
  while (at + 8 <= archive.size()) {
    uint32_t n, d;
    std::memcpy(&n, archive.data() + at, 4);
    std::memcpy(&d, archive.data() + at + 4, 4);
    if (at + 8 + n + d > archive.size()) {
      records["(cut short)"] = "";
      break;
    }
    records[archive.substr(at + 8, n)] = archive.substr(at + 8 + n, d);
    at += 8 + n + d;
  }
  return records;
}

TEST_F(MakerTest, RequiredArchiveHoldsWhatTheFolderArchiveWriterWouldStore) {
  file("bin/run.dll", compressible(5000, 'r'));
  file("bin/x.dll", "ab");                           // gzip outgrows twice the file
  file("bin/zero.dll", std::string(200000, '\0'));   // inflates to over 64 times its stream
  file("bin/icon.png", noise(700, 3));               // plain package
  file("bin/empty.dll", "");                         // no record
  file("bin/deep/er/y.dll", compressible(3000, 'y'));
  file("other.txt", compressible(900, 'o'));         // not required
  std::string config = writeConfig(
      "<Filter step=\"require\" type=\"include\" value=\"/bin/\"/>\n"
      "<Filter step=\"compress\" type=\"exclude\" value=\".png\"/>\n");
  makeSetVersion("q");
  zpMake(config.c_str(), nullptr, nullptr, false);

  std::map<std::string, std::string> made = archiveRecords(readTextFile(release("q") + "require.zip"));
  std::string reference = dir_ / "reference.zip";
  ASSERT_GT(zp_zip_compress_folder((release("q") + "require/").c_str(), reference.c_str()), 0);
  EXPECT_EQ(archiveRecords(readTextFile(reference)), made);
  std::set<std::string> names;
  for (const auto& record : made) names.insert(record.first);
  EXPECT_EQ((std::set<std::string>{"bin/deep/er/y.dll", "bin/icon.png", "bin/run.dll",
                                   "bin/x.dll", "bin/zero.dll"}),
            names);

  // And the runtime's reader unpacks it to exactly the required files.
  std::string unpacked = dir_ / "unpacked/";
  EXPECT_GT(zp_zip_decompress_folder((release("q") + "require.zip").c_str(), unpacked.c_str()), 0);
  for (const char* name : {"bin/run.dll", "bin/x.dll", "bin/zero.dll", "bin/icon.png",
                           "bin/deep/er/y.dll"}) {
    EXPECT_EQ(sources_[name], readTextFile(unpacked + name)) << name;
  }
  EXPECT_FALSE(fileExists(unpacked + "other.txt"));
}

TEST_F(MakerTest, CipherKeyComesFromTheConfiguration) {
  file("a.txt", compressible(500, 'a'));
  std::string config = writeConfig("", "<Pair key=\"cipherKey\" value=\"secret-key\"/>\n");
  makeSetVersion("k");
  zpMake(config.c_str(), nullptr, nullptr, true);
  std::string plain = dir_ / "deciphered.sqlite";
  std::string cipher = release("k") + "release.sqlite";
  ASSERT_TRUE(decipher(cipher, "secret-key", plain));
  std::vector<Row> rows = sqliteRows(plain);
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ("a.txt", rows[0].path);
  EXPECT_FALSE(fileExists(release("k") + "require.zip")) << "nothing required, no archive";
}

TEST_F(MakerTest, FilterOutcomesPerStep) {
  // Each name carries the fragments of the filters it should match. A filter sees the full path,
  // the test's temporary folder included: the fragments hold a '+', which such a folder's name
  // never does (two bare letters once turned up in it now and then).
  const char* filters =
      "<Filter step=\"packet\" type=\"include\" value=\"+PI\"/>\n"
      "<Filter step=\"packet\" type=\"exclude\" value=\"+PX\"/>\n"
      "<Filter step=\"require\" type=\"include\" value=\"+RI\"/>\n"
      "<Filter step=\"require\" type=\"exclude\" value=\"+RX\"/>\n"
      "<Filter step=\"compress\" type=\"include\" value=\"+CI\"/>\n"
      "<Filter step=\"compress\" type=\"exclude\" value=\"+CX\"/>\n"
      "<Filter step=\"extract\" type=\"include\" value=\"+EI\"/>\n"
      "<Filter step=\"extract\" type=\"exclude\" value=\"+EX\"/>\n";
  struct Case {
    const char* name;
    bool packaged;
    int require, compress, extract;
  };
  const Case cases[] = {
      {"none", true, 0, 1, 1},    {"+PI", true, 0, 1, 1},    {"+PX", false, 0, 0, 0},
      {"+PI_+PX", false, 0, 0, 0}, {"+RI", true, 1, 1, 1},   {"+RX", true, 0, 1, 1},
      {"+RI_+RX", true, 0, 1, 1}, {"+CI", true, 0, 1, 1},    {"+CX", true, 0, 0, 0},
      {"+CI_+CX", true, 0, 1, 1}, {"+EI", true, 0, 1, 1},    {"+EX", true, 0, 1, 0},
      {"+EI_+EX", true, 0, 1, 1}, {"+CX_+EI", true, 0, 0, 0},
  };
  for (const Case& c : cases) file(std::string(c.name) + ".dat", compressible(400, c.name[1]));
  std::string config = writeConfig(filters);
  makeSetVersion("f");
  zpMake(config.c_str(), nullptr, nullptr, false);
  std::map<std::string, Row> rows;
  for (const Row& row : sqliteRows(release("f") + "release.sqlite")) rows[row.path] = row;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = rows.find(std::string(c.name) + ".dat");
    ASSERT_EQ(c.packaged, found != rows.end());
    if (!c.packaged) continue;
    EXPECT_EQ(c.require, found->second.require);
    EXPECT_EQ(c.compress, found->second.compress);
    EXPECT_EQ(c.extract, found->second.extract);
  }
  EXPECT_EQ(std::size(cases) - 2, rows.size());

  // Filters see the full path: a fragment of the input folder's own path matches every file.
  // An empty value, or none at all, matches every file as well; the empty release is asked for.
  makeSetAllowEmpty(true);
  const char* matchAll[] = {
      "<Filter step=\"packet\" type=\"exclude\" value=\"/in/\"/>\n",
      "<Filter step=\"packet\" type=\"exclude\" value=\"\"/>\n",
      "<Filter step=\"packet\" type=\"exclude\"/>\n",
  };
  for (const char* filter : matchAll) {
    SCOPED_TRACE(filter);
    std::string everything = writeConfig(filter);
    makeSetVersion("g");
    zpMake(everything.c_str(), nullptr, nullptr, false);
    EXPECT_TRUE(fileExists(release("g") + "release.sqlite"));
    EXPECT_TRUE(sqliteRows(release("g") + "release.sqlite").empty());
    fs::remove_all(release("g"));
  }
  makeSetAllowEmpty(false);
}

TEST_F(MakerTest, ManyFilesKeepTheirWalkOrderAndOnePackagePerContent) {
  // Enough files that workers run ahead of the commit; every fifth content repeats.
  for (int i = 0; i < 60; ++i) {
    file("d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".txt",
         i % 5 == 0 ? compressible(20000, 'z') : compressible(1000 + 97 * i, static_cast<char>('a' + i % 26)));
  }
  std::string config = writeConfig("");
  makeSetVersion("m");
  zpMake(config.c_str(), onFile, onDone, false);
  std::vector<Row> rows = sqliteRows(release("m") + "release.sqlite", "rowid");
  ASSERT_EQ(60u, rows.size());
  ASSERT_EQ(60u, calls.paths.size());
  std::set<std::string> digests;
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(input() + rows[i].path, calls.paths[i]);
    digests.insert(rows[i].md5);
  }
  EXPECT_EQ(digests.size() + 1, releaseFiles("m").size()) << "packages plus the database";
  // The walk visits each folder's files together.
  std::vector<std::string> folders;
  for (const Row& row : rows) {
    std::string folder = row.path.substr(0, row.path.find('/'));
    if (folders.empty() || folders.back() != folder) folders.push_back(folder);
  }
  EXPECT_EQ(4u, folders.size());
}

TEST_F(MakerTest, LeftoverWorkDatabasePackagesNothing) {
  file("a.txt", compressible(500, 'a'));
  std::string config = writeConfig("");
  // What an interrupted run leaves: the work database with its table.
  std::string work = release("v1") + "temp.sqlite";
  zp_sqlite* db = zp_sqlite_open(work.c_str());
  ASSERT_TRUE(createItemTable(db));
  zp_sqlite_close(db);

  makeSetVersion("v1");
  zpMake(config.c_str(), onFile, onDone, false);
  EXPECT_TRUE(calls.paths.empty());
  EXPECT_EQ(1, calls.done);
  EXPECT_EQ(0, calls.doneTotal);
  EXPECT_EQ(std::vector<std::string>{"temp.sqlite"}, releaseFiles("v1"))
      << "no package and no release database are made from a partial run";
  EXPECT_EQ(nullptr, makeVersion());

  // Another version is made as usual.
  makeSetVersion("v2");
  zpMake(config.c_str(), onFile, onDone, false);
  EXPECT_EQ(1u, sqliteRows(release("v2") + "release.sqlite").size());
}

TEST_F(MakerTest, RerunOfAVersionReplacesItsDatabaseAndRequiredFiles) {
  file("bin/a.dll", compressible(500, 'a'));
  file("bin/b.dll", compressible(500, 'b'));
  std::string config = writeConfig("<Filter step=\"require\" type=\"include\" value=\".dll\"/>\n");
  makeSetVersion("r");
  zpMake(config.c_str(), nullptr, nullptr, false);
  ASSERT_EQ(2u, sqliteRows(release("r") + "release.sqlite").size());

  fs::remove(input() + "bin/b.dll");
  file("bin/a.dll", compressible(700, 'c'));
  makeSetVersion("r");
  zpMake(config.c_str(), nullptr, nullptr, false);
  std::vector<Row> rows = sqliteRows(release("r") + "release.sqlite");
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ(700, rows[0].capacity);
  EXPECT_EQ(sources_["bin/a.dll"], readTextFile(release("r") + "require/bin/a.dll"));
  EXPECT_FALSE(fileExists(release("r") + "require/bin/b.dll"));

  // Nothing required any more: neither the old archive nor the old copies stay.
  std::string none = writeConfig("");
  makeSetVersion("r");
  zpMake(none.c_str(), nullptr, nullptr, false);
  EXPECT_EQ(1u, sqliteRows(release("r") + "release.sqlite").size());
  EXPECT_FALSE(fileExists(release("r") + "require.zip"));
  EXPECT_FALSE(fs::exists(release("r") + "require"));
}

TEST_F(MakerTest, ReleaseDatabaseThatCannotBeWrittenIsNotLeftBehind) {
  // The database's name leads to a device that is always full, as a full disk would be: the
  // write fails part-way, and nothing under that name may look like a finished release.
  ZP_SKIP_ON_WINDOWS("device that is always full");
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  file("a.txt", compressible(5000, 'a'));
  std::string config = writeConfig("");
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "enciphered" : "plain");
    std::string version = encrypted ? "full1" : "full0";
    std::string database = release(version) + "release.sqlite";
    fs::create_directories(release(version));
    fs::create_symlink("/dev/full", database);
    makeSetVersion(version.c_str());
    zpMake(config.c_str(), nullptr, nullptr, encrypted);
    EXPECT_FALSE(fs::exists(fs::symlink_status(database)));
    EXPECT_FALSE(fileExists(release(version) + "temp.sqlite"));
  }
}

// Each file's own digest and owner-execute bit travel in the file table, beside an item table
// that older readers read as before. An empty file once got no row at all when it was selected
// for compression, and every installation then lacked it.
TEST_F(MakerTest, FileTableCarriesDigestAndExecuteBit) {
  file("run.sh", compressible(3000, 's'));
  file("data.bin", noise(2000, 3));
  file("empty.dat", "");
  file("tools/empty-tool", "");
  ASSERT_TRUE(setFileMode(input() + "run.sh", 0755));
  ASSERT_TRUE(setFileMode(input() + "tools/empty-tool", 0700));
  ASSERT_TRUE(setFileMode(input() + "data.bin", 0664));
  std::string config = writeConfig("");
  makeSetVersion("m");
  zpMake(config.c_str(), nullptr, nullptr, false);
  std::string db = release("m") + "release.sqlite";
  Output table = sqliteQuery(db, "select file.path, file.md5, file.executable, item.compress, "
                                 "item.usize from item join file using (path) order by path");
  ASSERT_EQ(0, table.status);
  const std::string emptyMd5 = "D41D8CD98F00B204E9800998ECF8427E";
  auto md5sum = [&](const char* name) { return independentMd5(input() + name); };
  // Windows has no execute bit: no file is an executable there.
  const std::string executable = kOnWindows ? "0" : "1";
  std::vector<std::string> want = {
      "data.bin|" + md5sum("data.bin") + "|0|1|" +
          std::to_string(fs::file_size(release("m") + sqliteRows(db)[0].md5 + ".pkg")),
      "empty.dat|" + emptyMd5 + "|0|0|0",
      "run.sh|" + md5sum("run.sh") + "|" + executable + "|1|" +
          std::to_string(sqliteRows(db)[2].usize),
      "tools/empty-tool|" + emptyMd5 + "|" + executable + "|0|0",
  };
  EXPECT_EQ(want, lines(table.text));
  EXPECT_TRUE(fileExists(release("m") + emptyMd5 + ".pkg"));
  EXPECT_EQ(0u, fs::file_size(release("m") + emptyMd5 + ".pkg"));
}

// The maker reads a file in steps now; its packages must stay the very bytes that compressing the
// whole file at once gave, or every installation would fetch every file again under new names
// (and a release made before could not be checked by making its packages again).
TEST_F(MakerTest, StreamedPackagesEqualWholeFileStreams) {
  std::string mixed;
  for (int i = 0; i < 12; ++i) mixed += compressible(200000 + i, 'm') + noise(70000, i);
  file("mixed.bin", mixed);
  file("edge.txt", compressible(256 * 1024 + 1, 'e'));
  std::string config = writeConfig("");
  makeSetVersion("s");
  zpMake(config.c_str(), nullptr, nullptr, false);
  for (const Row& row : sqliteRows(release("s") + "release.sqlite")) {
    SCOPED_TRACE(row.path);
    ASSERT_EQ(1, row.compress);
    std::string whole = dir_ / "whole.gz";
    int size = 0, result = 0;
    ASSERT_TRUE(zp_zip_compress_file((input() + row.path).c_str(), whole.c_str(), &size, &result));
    EXPECT_TRUE(readTextFile(whole) == readTextFile(release("s") + row.md5 + ".pkg"));
  }
}

// A file that could not be read was once left out of the release without a word, and every
// installation then deleted its copy. Now the run fails naming it and writes no database.
TEST_F(MakerTest, UnreadableFileFailsTheRun) {
  file("a.txt", compressible(500, 'a'));
  // A regular file that cannot be read, even as root.
  fs::create_directories(input() + "sys");
  UnreadableFile unreadable(input() + "sys/mem");
  ASSERT_TRUE(unreadable.made());
  std::string config = writeConfig("");
  makeSetVersion("u");
  zpMake(config.c_str(), nullptr, nullptr, false);
  zp_make_result result{};
  makeLastResult(&result);
  EXPECT_EQ(ZP_MAKE_INCOMPLETE, result.status);
  EXPECT_EQ(1, result.failed_files);
  EXPECT_NE(std::string::npos, std::string(result.refused).find("sys/mem")) << result.refused;
  EXPECT_FALSE(result.release_database);
  EXPECT_FALSE(fileExists(release("u") + "release.sqlite"));
}

// Names the update keeps for itself in the installation folder, and Filters whose step, type or
// kind the format does not have, make the run refuse before anything is written: a file
// "update.xml" was once listed but never installed, and a mistyped step silently stopped a file
// from being required.
TEST_F(MakerTest, RefusesEngineNamesAndUnknownFilters) {
  struct Case {
    const char* file;
    const char* filter;
    const char* named;
  };
  const Case cases[] = {
      {"update.xml", "", "update.xml"},
      {"local.sqlite", "", "local.sqlite"},
      {"local.sqlite-journal", "", "local.sqlite-journal"},
      {"release.sqlite-wal", "", "release.sqlite-wal"},
      {"temp.sqlite-shm", "", "temp.sqlite-shm"},
      {"temp.sqlite", "", "temp.sqlite"},
      {"require.zip", "", "require.zip"},
      {"data/a.bin.zpdl", "", "data/a.bin.zpdl"},
      {"data/b.zptmp-12-3", "", "data/b.zptmp-12-3"},
      {"local.sqlite.unreadable-20240101000000", "", "local.sqlite.unreadable-"},
      {"", "<Filter step=\"requier\" type=\"include\" value=\".dll\"/>", "requier"},
      {"", "<Filter step=\"require\" type=\"exlude\" value=\".dll\"/>", "exlude"},
      {"", "<Filter step=\"require\" type=\"include\" kind=\"sufix\" value=\".dll\"/>",
       "sufix"},
      {"", "<Filter type=\"include\" value=\".dll\"/>", "<Filter type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    fs::remove_all(input());
    fs::remove_all(output());
    file("game.exe", "binary");
    if (*c.file != '\0') file(c.file, "x");
    std::string config = writeConfig(c.filter);
    makeSetVersion("r");
    zpMake(config.c_str(), nullptr, nullptr, false);
    zp_make_result result{};
    makeLastResult(&result);
    EXPECT_EQ(ZP_MAKE_REFUSED, result.status);
    EXPECT_NE(std::string::npos, std::string(result.refused).find(c.named)) << result.refused;
    EXPECT_FALSE(fs::exists(output()));
  }
  // The same name below a folder, and a Filter without a kind, are a game's own.
  fs::remove_all(input());
  file("docs/update.xml", "x");
  file("bin/local.sqlite", "x");
  std::string config = writeConfig("<Filter step=\"require\" type=\"include\" value=\".exe\"/>");
  makeSetVersion("ok");
  zpMake(config.c_str(), nullptr, nullptr, false);
  zp_make_result result{};
  makeLastResult(&result);
  EXPECT_EQ(ZP_MAKE_OK, result.status) << result.refused;
  EXPECT_EQ(2, result.files);
}

TEST_F(MakerTest, NoOutputDoesNothing) {
  file("a.txt", "content");
  std::string config = writeConfig("", "", false);
  makeSetVersion("x");
  zpMake(config.c_str(), onFile, onDone, false);
  EXPECT_EQ(0, calls.done);
  EXPECT_TRUE(calls.paths.empty());
  EXPECT_FALSE(fs::exists(output()));
  makeSetVersion(nullptr);

  // A missing input folder gives no file: refused unless an empty release is asked for, which is
  // then marked as empty on purpose.
  fs::remove_all(input());
  std::string empty = writeConfig("");
  zpMake(empty.c_str(), onFile, onDone, false);
  zp_make_result result{};
  makeLastResult(&result);
  EXPECT_EQ(ZP_MAKE_EMPTY, result.status);
  EXPECT_FALSE(fs::exists(output()));
  makeSetAllowEmpty(true);
  zpMake(empty.c_str(), onFile, onDone, false);
  makeSetAllowEmpty(false);
  makeLastResult(&result);
  EXPECT_EQ(ZP_MAKE_OK, result.status);
  EXPECT_EQ(2, calls.done);
  EXPECT_EQ(14u, calls.version.size()) << "default version is the time stamp: " << calls.version;
  std::string database = release(calls.version) + "release.sqlite";
  EXPECT_TRUE(sqliteRows(database).empty());
  EXPECT_TRUE(engine::common::isMarkedEmpty(database.c_str()));
}

// The pack cache and the order of packing may change how fast a release is made, never what it
// is: every case compares a release with one made from the same input without a cache.
class MakerCacheTest : public MakerTest {
 protected:
  void SetUp() override {
    MakerTest::SetUp();
    engine::make::MakeRun& run = engine::make::theMakeRun();
    settle_ = run.cacheSettleNs;
    order_ = run.packOrder;
    // The fixture's files are written moments before each make: here their stamps count as
    // settled at once (the margin's own case puts the default back).
    run.cacheSettleNs = 0;
  }
  void TearDown() override {
    engine::make::MakeRun& run = engine::make::theMakeRun();
    run.cacheSettleNs = settle_;
    run.packOrder = order_;
  }

  // What installations see of a release, and the callbacks that made it.
  struct Made {
    int status = -1;
    std::string rows;  // item and file table in insertion order
    std::vector<std::string> files;
    std::map<std::string, std::string> packages;
    std::string archive;
    std::map<std::string, std::string> required;
    std::vector<std::string> paths;
    std::vector<int32_t> totals, sizes;
    int32_t doneTotal = -1;
    bool operator==(const Made&) const = default;
  };

  Made make(const std::string& version, const std::string& config) {
    calls = Calls();
    makeSetVersion(version.c_str());
    zpMake(config.c_str(), onFile, onDone, false);
    Made made;
    zp_make_result result{};
    makeLastResult(&result);
    made.status = result.status;
    const std::string folder = release(version);
    made.rows = sqliteQuery(folder + "release.sqlite",
                            "select item.path, item.md5, item.require, item.capacity, "
                            "item.usize, item.compress, item.extract, file.md5, file.executable "
                            "from item join file using (path) order by item.rowid").text;
    made.files = releaseFiles(version);
    for (const std::string& name : made.files) {
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".pkg") == 0) {
        made.packages[name] = readTextFile(folder + name);
      }
    }
    made.archive = readTextFile(folder + "require.zip");
    std::error_code ignored;
    for (const auto& entry : fs::recursive_directory_iterator(folder + "require", ignored)) {
      if (entry.is_regular_file()) {
        made.required[entry.path().lexically_relative(folder).string()] =
            readTextFile(entry.path().string());
      }
    }
    made.paths = calls.paths;
    made.totals = calls.totals;
    made.sizes = calls.sizes;
    made.doneTotal = calls.doneTotal;
    return made;
  }

  // A small game: required files packed and stored, an empty one, two files of one content, a
  // file too small for gzip, an executable, and a file far larger than the rest.
  void game() {
    file("bin/run.dll", compressible(50000, 'r'));
    file("bin/icon.png", noise(3000, 1));
    file("bin/empty.dll", "");
    file("data/a.txt", compressible(20000, 'a'));
    file("data/b.txt", compressible(20000, 'a'));
    file("data/tiny", "hi");
    file("media/clip.png", noise(200000, 2));
    file("media/big.dat", compressible(400000, 'b') + noise(100000, 3));
    file("run.sh", compressible(3000, 's'));
    ASSERT_TRUE(setFileMode(input() + "run.sh", 0755));
  }
  static constexpr int64_t kGameFiles = 9;

  std::string gameConfig() {
    return writeConfig("<Filter step=\"require\" type=\"include\" value=\"/bin/\"/>\n"
                       "<Filter step=\"compress\" type=\"exclude\" value=\".png\"/>\n");
  }

  std::string cache() const { return output() + engine::make::kPackCacheName; }

  static int64_t reused() { return engine::make::theMakeRun().reusedFiles; }
  static int64_t packed() { return engine::make::theMakeRun().packedFiles; }

  int64_t settle_ = 0;
  engine::make::PackOrder order_ = engine::make::PackOrder::kBalanced;
};

TEST_F(MakerCacheTest, ReusedPackagesMakeTheSameRelease) {
  game();
  std::string config = gameConfig();
  Made first = make("a", config);
  ASSERT_EQ(ZP_MAKE_OK, first.status);
  EXPECT_EQ(kGameFiles, packed());
  ASSERT_TRUE(fileExists(cache()));

  // A new release into the same Output links every package, required copy and the archive from
  // the release that holds them; so does the same release made again.
  auto expectLinked = [this](const Made& made, const std::string& version) {
    std::vector<std::string> names = {"require.zip"};
    for (const auto& package : made.packages) names.push_back(package.first);
    for (const auto& copy : made.required) names.push_back(copy.first);
    for (const std::string& name : names) {
      EXPECT_EQ(2u, hardLinkCount(release(version) + name)) << name << " is linked, not made again";
    }
  };
  Made second = make("b", config);
  EXPECT_EQ(kGameFiles, reused());
  EXPECT_EQ(0, packed());
  EXPECT_EQ(first, second);
  expectLinked(second, "b");
  EXPECT_EQ(first, make("b", config));
  EXPECT_EQ(kGameFiles, reused());
  expectLinked(second, "b");
  EXPECT_EQ(std::vector<std::string>{}, [this] {
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(release("b"))) {
      std::string name = entry.path().filename().string();
      if (name.find(".zptmp-") != std::string::npos) left.push_back(name);
    }
    return left;
  }()) << "nothing set aside stays";

  // One made after the cache was deleted.
  ASSERT_TRUE(fs::remove(cache()));
  EXPECT_EQ(first, make("c", config));
  EXPECT_EQ(kGameFiles, packed());

  // No release may take the cache's place.
  std::string before = readTextFile(cache());
  makeSetVersion(engine::make::kPackCacheName);
  zpMake(config.c_str(), nullptr, nullptr, false);
  zp_make_result result{};
  makeLastResult(&result);
  EXPECT_EQ(ZP_MAKE_REFUSED, result.status);
  EXPECT_EQ(before, readTextFile(cache()));
}

// A file whose stamps a change leaves partly as they were must be packed again: the cache once
// keyed on size and modification time alone would give the old package to a file rewritten to
// the same size with its time put back, and the release would install the old content.
TEST_F(MakerCacheTest, ChangedFilesArePackedAgain) {
  auto rewriteKeepingTime = [this](const std::string& relative, const std::string& content) {
    std::string path = input() + relative;
    FileTimes before;
    ASSERT_TRUE(readFileTimes(path, &before));
    ASSERT_TRUE(writeTextFile(path, content));
    ASSERT_TRUE(writeFileTimes(path, before));
  };
  struct Case {
    const char* change;
    std::function<void()> apply;
    int64_t packedAgain;
    const char* filters;  // nullptr: the game's
  };
  const Case cases[] = {
      {"same size, modification time put back",
       [&] { rewriteKeepingTime("data/a.txt", compressible(20000, 'q')); }, 1, nullptr},
      {"same size and time, a stored file",
       [&] { rewriteKeepingTime("media/clip.png", noise(200000, 9)); }, 1, nullptr},
      {"only the execute bit", [&] { ASSERT_TRUE(setFileMode(input() + "data/tiny", 0700)); },
       1, nullptr},
      {"grown", [&] { file("bin/run.dll", compressible(50001, 'r')); }, 1, nullptr},
      {"replaced by a copy of itself",
       [&] {
         ASSERT_TRUE(writeTextFile(input() + "copy", sources_["data/b.txt"]));
         fs::rename(input() + "copy", input() + "data/b.txt");
       },
       1, nullptr},
      {"filters changed",
       [] {}, 2,
       "<Filter step=\"require\" type=\"include\" value=\"/bin/\"/>\n"
       "<Filter step=\"compress\" type=\"exclude\" value=\".png\"/>\n"
       "<Filter step=\"extract\" type=\"exclude\" value=\".txt\"/>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    if (kOnWindows && std::string(c.change) == "only the execute bit") continue;  // none there
    fs::remove_all(input());
    fs::remove_all(output());
    game();
    std::string config = gameConfig();
    ASSERT_EQ(ZP_MAKE_OK, make("a", config).status);
    // Past the file system's clock tick, so that the change moves the change time.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    c.apply();
    if (c.filters != nullptr) config = writeConfig(c.filters);
    Made cached = make("b", config);
    EXPECT_EQ(c.packedAgain, packed());
    EXPECT_EQ(kGameFiles - c.packedAgain, reused());
    ASSERT_TRUE(fs::remove(cache()));
    EXPECT_EQ(make("c", config), cached);
  }
}

// On a file system whose clock ticks coarsely, a file written in the tick the maker looked at it
// can be written again within that tick, same size, and keep every stamp: such stamps are never
// recorded, however the change is made.
TEST_F(MakerCacheTest, StampsTooFreshAreNotTrusted) {
  engine::make::theMakeRun().cacheSettleNs = settle_;
  game();
  std::string config = gameConfig();
  ASSERT_EQ(ZP_MAKE_OK, make("a", config).status);
  std::string path = input() + "data/a.txt";
  FileTimes before;
  ASSERT_TRUE(readFileTimes(path, &before));
  file("data/a.txt", compressible(20000, 'z'));
  ASSERT_TRUE(writeFileTimes(path, before));
  Made cached = make("b", config);
  EXPECT_EQ(0, reused());
  ASSERT_TRUE(fs::remove(cache()));
  EXPECT_EQ(make("c", config), cached);
}

// What the last release holds is taken only while it is as the maker left it: a package of
// another size, a required copy or an archive written over (same size, time put back) are made
// again from the input.
TEST_F(MakerCacheTest, MissingOrChangedFilesOfTheLastReleaseAreMadeAgain) {
  game();
  std::string config = gameConfig();
  Made first = make("a", config);
  auto digestOf = [&](const std::string& relative) { return independentMd5(input() + relative); };
  auto overwrite = [](const std::string& path) {
    FileTimes before;
    ASSERT_TRUE(readFileTimes(path, &before));
    std::string bytes = readTextFile(path);
    std::reverse(bytes.begin(), bytes.end());
    ASSERT_TRUE(writeTextFile(path, bytes));
    ASSERT_TRUE(writeFileTimes(path, before));
  };
  // A stored package is named by the file's own digest.
  ASSERT_TRUE(fs::remove(release("a") + digestOf("media/clip.png") + ".pkg"));
  fs::resize_file(release("a") + digestOf("data/tiny") + ".pkg", 1);
  overwrite(release("a") + "require/bin/run.dll");
  overwrite(release("a") + "require.zip");
  Made second = make("b", config);
  EXPECT_EQ(2, packed());
  EXPECT_EQ(kGameFiles - 2, reused());
  EXPECT_EQ(first, second);

  // The whole release folder the cache names is gone.
  fs::remove_all(release("b"));
  EXPECT_EQ(first, make("c", config));
  EXPECT_EQ(0, reused());
}

// A cache that is damaged, of another format or program, or whose entries no packer could have
// written is refused and every file packed, never followed: an entry naming a release folder
// outside Output would take the look-alike package lying there.
TEST_F(MakerCacheTest, DamagedOrForeignCacheIsRefused) {
  game();
  std::string config = gameConfig();
  Made first = make("a", config);
  const std::string good = readTextFile(cache());
  ASSERT_FALSE(good.empty());
  // Look-alikes of every package where ".." as a release folder would lead: same size, other
  // bytes.
  for (const auto& package : first.packages) {
    ASSERT_TRUE(writeTextFile(dir_ / package.first, std::string(package.second.size(), 'X')));
  }
  auto sql = [this](const std::string& statements) {
    return [this, statements] {
      ASSERT_EQ(0, sqliteQuery(cache(), statements).status);
    };
  };
  auto bytes = [this, &good](size_t at, size_t length, size_t keep) {
    return [this, &good, at, length, keep] {
      std::string damaged = good.substr(0, keep);
      for (size_t i = at; i < at + length && i < damaged.size(); ++i) damaged[i] = '\xA5';
      ASSERT_TRUE(writeTextFile(cache(), damaged));
    };
  };
  struct Case {
    const char* damage;
    std::function<void()> apply;
  };
  const Case cases[] = {
      {"not a database", [this] { ASSERT_TRUE(writeTextFile(cache(), "path\tsize\n")); }},
      {"cut short", bytes(0, 0, good.size() / 2)},
      {"a page's header overwritten", bytes(4096, 16, good.size())},
      {"another format version", sql("pragma user_version = 2")},
      {"another program's database", sql("pragma application_id = 7")},
      {"another column", sql("alter table pack add column note text")},
      {"a view in the table's place",
       sql("alter table pack rename to old; create view pack as select * from old")},
      {"a release folder outside Output", sql("update pack set release = '..'")},
      {"a digest that is a path", sql("update pack set digest = '../../' || substr(digest, 7)")},
      {"a flag no packer writes", sql("update pack set compressed = 2")},
      {"text in a number's place", sql("update pack set mtime = 't' || mtime")},
      {"a folder", [this] { ASSERT_TRUE(fs::remove(cache()) && fs::create_directory(cache())); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage);
    fs::remove_all(release("b"));
    fs::remove_all(cache());
    ASSERT_TRUE(writeTextFile(cache(), good));
    c.apply();
    Made made = make("b", config);
    EXPECT_EQ(0, reused());
    EXPECT_EQ(first, made);
  }
}

// Packages, rows, callbacks and the archive are the same whichever order the files are packed
// in: the commits keep walk order, and every file packs under a work name of its own.
TEST_F(MakerCacheTest, PackOrdersMakeTheSameRelease) {
  game();
  for (int i = 0; i < 40; ++i) {
    std::string folder = "more/d" + std::to_string(i % 3) + "/";
    file(folder + "f" + std::to_string(i) + (i % 7 == 0 ? ".png" : ".txt"),
         i % 9 == 4 ? compressible(150000 + 1000 * i, 'L') : compressible(500 + 300 * i, 'a' + i % 26));
  }
  file("bin/large.dll", compressible(600000, 'x'));
  std::string config = gameConfig();
  using engine::make::PackOrder;
  Made reference;
  for (PackOrder order : {PackOrder::kWalk, PackOrder::kLargestFirst, PackOrder::kBalanced}) {
    SCOPED_TRACE(static_cast<int>(order));
    engine::make::theMakeRun().packOrder = order;
    fs::remove_all(cache());
    std::string version = "o" + std::to_string(static_cast<int>(order));
    Made made = make(version, config);
    ASSERT_EQ(ZP_MAKE_OK, made.status);
    EXPECT_EQ(kGameFiles + 41, packed());
    if (order == PackOrder::kWalk) {
      reference = made;
    } else {
      EXPECT_EQ(reference, made);
    }
  }
}

// Where the release folder lies on another file system than the one holding the cached
// packages, they are copied instead.
TEST_F(MakerCacheTest, PackagesAreCopiedWhereTheyCannotBeLinked) {
  ZP_SKIP_ON_WINDOWS("second file system to link a release folder to");
  const std::string other = fs::is_directory("/dev/shm") ? makeFolderIn("/dev/shm") : "";
  if (other.empty()) GTEST_SKIP() << "no second file system";
  struct RemoveOther {
    std::string path;
    ~RemoveOther() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } removeOther{other};
  game();
  std::string config = gameConfig();
  Made first = make("a", config);
  if (deviceOf(output()) == deviceOf(other)) GTEST_SKIP() << "no second file system";
  fs::create_directory_symlink(other, release("b").substr(0, release("b").size() - 1));
  Made second = make("b", config);
  EXPECT_EQ(kGameFiles, reused());
  EXPECT_EQ(first, second);
  for (const auto& package : second.packages) {
    EXPECT_EQ(1u, hardLinkCount(release("b") + package.first)) << package.first;
  }
}

}  // namespace

/*
 * Fetches files from servers on the local machine and checks both the returned result and what is
 * left on disk. Most tests describe the download with into(), hand it with raw HTTP replies to
 * fetch(), and compare digest, counts and flags with values computed from the served bytes. The
 * retry tests call zp::fetchToFile directly and gather its failure lines through a callback.
 * Listing the temporary folder afterwards shows whether a partial download stayed behind. Curl's
 * global state is acquired once before the suite's first test and released after its last.
 */
#include "runtime/transfer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "runtime/md5_internal.h"
#include "tests/support/endless_server.h"
#include "tests/support/gzip.h"
#include "tests/support/loopback_server.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;

// FetchResult::code is compared with these numbers. It stays 0 when the HTTP exchange itself
// completed, even if the status was 404 or the digest was wrong.
constexpr int kWriteError = 23;    // CURLE_WRITE_ERROR
constexpr int kTimedOut = 28;      // CURLE_OPERATION_TIMEDOUT
constexpr int kPartialFile = 18;   // CURLE_PARTIAL_FILE

// The length header is computed from the body, so such a reply is complete as far as HTTP can
// tell. Tests that need a broken transfer write their headers by hand.
std::string reply(const std::string& body, const std::string& status = "200 OK") {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::string md5Of(const std::string& data) {
  zp::Md5 md5;
  md5.update(data.data(), data.size());
  return md5.finishHex();
}

// The cast to unsigned char matters because std::tolower is undefined for negative values other
// than EOF.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Yields bare names, not paths, and does not descend into subfolders. A set is used because
// directory iteration has no fixed order.
std::set<std::string> namesIn(const std::string& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

class TransferTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(0, zp::CurlGlobal::acquire()); }
  static void TearDownTestSuite() { zp::CurlGlobal::release(); }

  // Serves replies and fetches "pkg" from them into dir_/target.bin.
  zp::FetchResult fetch(std::vector<LoopbackReply> replies, zp::FileFetch what,
                        zp::FetchOptions options = {}) {
    // The server lives for this one call, so every fetch starts at the first reply of its own
    // list.
    LoopbackServer server;
    server.setReplies(std::move(replies));
    EXPECT_TRUE(server.start()) << server.error();
    options.url = server.url() + "pkg";
    if (options.connectTimeout == 0) options.connectTimeout = 5;
    // A test that sets lowSpeedSeconds to something other than 60 keeps a timeoutSeconds of 0, so
    // only the low-speed limit can end its transfer. Otherwise a 0 becomes 20 seconds, which turns
    // a hang into a failure.
    if (options.timeoutSeconds == 0 && options.lowSpeedSeconds == 60) options.timeoutSeconds = 20;
    zp::EasyHandle easy;
    EXPECT_TRUE(easy);
    return zp::fetchFile(easy.get(), options, what);
  }

  // Callers pass -1 for a size they do not state and an empty string for no digest. For gzip,
  // expectSize counts the inflated bytes while the digest covers the bytes as served. The
  // temporary lies beside the target, so installing it is a rename within one folder.
  zp::FileFetch into(bool gzip, int64_t expectSize, std::string digest) {
    zp::FileFetch what;
    what.tempPath = target() + ".zpdl";
    what.target = target();
    what.gzip = gzip;
    what.expectSize = expectSize;
    what.expectDigest = std::move(digest);
    return what;
  }

  std::string target() const { return dir_ / "target.bin"; }

  TempDir dir_;
};

TEST_F(TransferTest, WholeFileIsRenamedIntoPlace) {
  const std::string body(300 * 1000, 'q');
  const std::string zipped = gzipOf(body);
  struct Case {
    const char* what;
    std::string served;
    bool gzip;
    int64_t size;
    std::string digest;
  };
  const Case cases[] = {
      {"plain", body, false, static_cast<int64_t>(body.size()), md5Of(body)},
      {"digest in lower case", body, false, -1, lower(md5Of(body))},
      {"gzip", zipped, true, static_cast<int64_t>(body.size()), md5Of(zipped)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An older file is put in place first, so the rename has to replace it and not merely create a
    // name.
    ASSERT_TRUE(writeTextFile(target(), "old"));
    zp::FetchResult r = fetch({LoopbackReply{reply(c.served)}}, into(c.gzip, c.size, c.digest));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(0, r.code);
    EXPECT_EQ(200, r.status);
    EXPECT_EQ(md5Of(c.served), r.digest);
    // The received count is of bytes on the wire: for the gzip case it is the compressed size, not
    // 300000.
    EXPECT_EQ(static_cast<int64_t>(c.served.size()), r.received);
    // Comparing inside EXPECT_TRUE keeps the two 300000-byte strings out of a failure message.
    EXPECT_TRUE(body == readTextFile(target()));
    EXPECT_EQ((std::set<std::string>{"target.bin"}), namesIn(dir_.path()));
  }
}

TEST_F(TransferTest, EmptyBodyMakesAnEmptyFile) {
  // Here 0 is a stated size, unlike -1, and a file must appear although no body byte arrives.
  zp::FetchResult r = fetch({LoopbackReply{reply("")}}, into(false, 0, md5Of("")));
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(fileExists(target()));
  EXPECT_EQ("", readTextFile(target()));
}

// Every way a fetch can go wrong leaves the installed file as it was and no temporary behind.
TEST_F(TransferTest, FailureLeavesTheInstalledFileAndNothingElse) {
  const std::string body = "the package body";
  const std::string zipped = gzipOf(body);
  const int64_t size = static_cast<int64_t>(body.size());
  const std::string big(4 << 20, 'b');
  // Announces 100 bytes but sends only the 7 of "partial".
  LoopbackReply closedEarly{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial"};
  LoopbackReply toFile{"HTTP/1.1 302 Found\r\nLocation: file:///etc/hostname\r\n"
                       "Content-Length: 0\r\n\r\n"};
  struct Case {
    const char* what;
    LoopbackReply served;
    zp::FileFetch fetch;
    int code;
    long status;
    bool digestMismatch;
    int unpackResult;
    bool tooLong;
  };
  // The body has 16 bytes, so size - 1 and size + 1 ask for 15 and 17. Too short a body shows only
  // at the end, with code 0 and unpackResult 1, while too long a plain one is aborted midway,
  // hence kWriteError. Cutting 9 bytes removes the 8-byte gzip trailer and one byte before it; the
  // Content-Length matches the cut body, so only unpacking can notice.
  const Case cases[] = {
      {"wrong digest", {reply(body)}, into(false, size, md5Of("else")), 0, 200, true, 0, false},
      {"gzip inflating long", {reply(zipped)}, into(true, size - 1, ""), 0, 200, false, 1, false},
      {"gzip inflating short", {reply(zipped)}, into(true, size + 1, ""), 0, 200, false, 1, false},
      {"not gzip", {reply(body)}, into(true, size, ""), 0, 200, false, -3, false},
      {"gzip cut short", {reply(zipped.substr(0, zipped.size() - 9))}, into(true, size, ""), 0,
       200, false, 1, false},
      {"plain shorter", {reply(body)}, into(false, size + 1, ""), 0, 200, false, 1, false},
      {"plain longer", {reply(big)}, into(false, 1000, ""), kWriteError, 200, false, 0, true},
      {"not found", {reply("no such package", "404 Not Found")}, into(false, -1, ""), 0, 404,
       false, 0, false},
      {"closed early", closedEarly, into(false, -1, ""), kPartialFile, 200, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(writeTextFile(target(), "installed"));
    zp::FetchResult r = fetch({c.served}, c.fetch);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(c.code, r.code);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.digestMismatch, r.digestMismatch);
    EXPECT_EQ(c.unpackResult, r.unpackResult);
    EXPECT_EQ(c.tooLong, r.tooLong);
    // Holds for the kWriteError case too: refusing further bytes is reported apart from a failure
    // to write the file.
    EXPECT_FALSE(r.writeFailed);
    EXPECT_EQ("installed", readTextFile(target()));
    EXPECT_EQ((std::set<std::string>{"target.bin"}), namesIn(dir_.path()));
    if (c.tooLong) {
      EXPECT_LE(r.received, 1000);  // cut off at once, not after the whole body
    }
  }

  // A redirect may not lead the fetch to a local file.
  ASSERT_TRUE(writeTextFile(target(), "installed"));
  zp::FetchResult r = fetch({toFile}, into(false, -1, ""));
  EXPECT_FALSE(r.ok);
  EXPECT_NE(0, r.code);
  EXPECT_EQ("installed", readTextFile(target()));
  EXPECT_EQ((std::set<std::string>{"target.bin"}), namesIn(dir_.path()));
}

// A server that sends a part and then nothing must not hold a transfer without an overall limit.
TEST_F(TransferTest, StalledServerIsAbortedByTheLowSpeedLimit) {
  ASSERT_TRUE(writeTextFile(target(), "installed"));
  LoopbackReply stall{"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nhello"};
  stall.stallAfterSend = true;
  zp::FetchOptions options;
  // Zero stands for no overall limit, which leaves the one-second low-speed limit as the only
  // thing that can end the stall after 5 of 100000 bytes.
  options.timeoutSeconds = 0;
  options.lowSpeedSeconds = 1;
  auto start = std::chrono::steady_clock::now();
  zp::FetchResult r = fetch({stall}, into(false, -1, ""), options);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(kTimedOut, r.code);
  EXPECT_FALSE(r.ok);
  // The bound is below the 20 seconds fetch() would otherwise fill in, so an abort by an overall
  // limit of that length would fail here.
  EXPECT_LT(elapsed, std::chrono::seconds(15));
  EXPECT_EQ("installed", readTextFile(target()));
  EXPECT_EQ((std::set<std::string>{"target.bin"}), namesIn(dir_.path()));
}

// Without a target the complete temporary is the caller's, to install later; a leftover of an
// earlier run under that name does not leak into it.
TEST_F(TransferTest, TemporaryIsKeptForTheCaller) {
  zp::FileFetch what = into(false, 5, md5Of("fresh"));
  what.target.clear();
  // The leftover is longer than the 5 bytes of "fresh", so writing over it without truncating
  // would leave its tail in the file.
  ASSERT_TRUE(writeTextFile(what.tempPath, "a leftover longer than the body"));
  zp::FetchResult r = fetch({LoopbackReply{reply("fresh")}}, what);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ("fresh", readTextFile(what.tempPath));
  EXPECT_FALSE(fileExists(target()));

  // The temporary kept by the first fetch is still there. A failed fetch must remove it, even
  // though the caller owns a successful one.
  r = fetch({LoopbackReply{reply("wrong")}}, what);
  EXPECT_TRUE(r.digestMismatch);
  EXPECT_FALSE(fileExists(what.tempPath));
}

TEST_F(TransferTest, FetchToFileRetriesAndReportsEachAttempt) {
  LoopbackServer server;
  // The calls further down rely on the last reply being served again once the list is used up.
  server.setReplies({LoopbackReply{reply("gone", "404 Not Found")},
                     LoopbackReply{reply("payload")}});
  ASSERT_TRUE(server.start()) << server.error();
  const std::string url = server.url() + "file";
  zp::FetchOptions options;
  options.connectTimeout = 5;
  options.timeoutSeconds = 20;
  std::vector<std::string> lines;
  auto log = [&](const std::string& line, const zp::FetchResult&) { lines.push_back(line); };
  // The 7 is the size of "payload" and the 3 the number of attempts allowed. The 404 uses one and
  // the second succeeds, so a single line is logged.
  EXPECT_TRUE(zp::fetchToFile(url, target(), options, md5Of("payload"), false, 7, 3, log));
  EXPECT_EQ("payload", readTextFile(target()));
  EXPECT_EQ(std::vector<std::string>{"fetch error. url=" + url + " code=0 status=404 write=0\n"},
            lines);

  // The same wrong body every time: each attempt is reported, and nothing is installed.
  lines.clear();
  const std::string want = md5Of("something else");
  EXPECT_FALSE(zp::fetchToFile(url, target() + "2", options, want, false, 7, 2, log));
  const std::string line =
      "fetch digest error. url=" + url + " md5=" + md5Of("payload") + " want=" + want + "\n";
  EXPECT_EQ((std::vector<std::string>{line, line}), lines);
  EXPECT_EQ((std::set<std::string>{"target.bin"}), namesIn(dir_.path()));

  // A folder where the file should go.
  lines.clear();
  // The file inside makes "taken" a folder that is not empty, which a rename cannot replace. The
  // download itself succeeds, and only the last step fails.
  ASSERT_TRUE(writeTextFile(dir_ / "taken/inside", "x"));
  EXPECT_FALSE(zp::fetchToFile(url, dir_ / "taken", options, "", false, -1, 1, log));
  ASSERT_EQ(1u, lines.size());
  // A search limited to position 0 tests for a prefix, leaving the errno value open because it
  // differs between systems.
  EXPECT_EQ(0u, lines[0].rfind("fetch rename error. path=" + (dir_ / "taken") + " errno=", 0))
      << lines[0];
  EXPECT_FALSE(fileExists(dir_ / "taken.zpdl"));
}

// Where the server's "no such file" is an answer, it ends the attempts; any other failure is
// still asked again.
TEST_F(TransferTest, FetchToFileTakesAbsenceAsAnAnswerWhereAsked) {
  struct Case {
    const char* status;
    bool fetched;
    size_t attempts;
  };
  // The second reply would succeed and three attempts are allowed, so asking again after a 404 or
  // 410 would show up as a fetched file.
  for (const Case& c : {Case{"404 Not Found", false, 1}, Case{"410 Gone", false, 1},
                        Case{"500 Internal Server Error", true, 2}}) {
    SCOPED_TRACE(c.status);
    LoopbackServer server;
    server.setReplies({LoopbackReply{reply("none", c.status)}, LoopbackReply{reply("payload")}});
    ASSERT_TRUE(server.start()) << server.error();
    zp::FetchOptions options;
    options.connectTimeout = 5;
    options.timeoutSeconds = 20;
    options.absenceIsAnswer = true;
    size_t failed = 0;
    auto log = [&](const std::string&, const zp::FetchResult&) { ++failed; };
    const std::string path = dir_ / ("answer-" + std::string(c.status, 3));
    EXPECT_EQ(c.fetched, zp::fetchToFile(server.url() + "file", path, options, md5Of("payload"),
                                         false, 7, 3, log));
    EXPECT_EQ(c.fetched, fileExists(path));
    // The callback runs for failed attempts only, so a success adds one: the 500 case gives 1 + 1
    // = 2, the 404 case 1 + 0 = 1.
    EXPECT_EQ(c.attempts, failed + (c.fetched ? 1 : 0));
  }
}

// The flags pile up on one result, so each check also fixes the precedence: an unpack error wins
// over the bound, the bound over the size, and the size over the general line. Setting them in
// another order would test less.
TEST(FetchFailureLineTest, OneLinePerKind) {
  zp::FetchResult r;
  r.code = 28;
  r.status = 200;
  r.writeFailed = true;
  EXPECT_EQ("fetch error. url=u code=28 status=200 write=1\n",
            zp::fetchFailureLine(r, "u", "p", "D", 9));
  r.tooLong = true;
  EXPECT_EQ("fetch size error. url=u want=9\n", zp::fetchFailureLine(r, "u", "p", "D", 9));
  r.overBound = true;
  r.bound = 132;
  EXPECT_EQ("fetch bound error. url=u limit=132\n", zp::fetchFailureLine(r, "u", "p", "D", 9));
  r.unpackResult = -3;
  EXPECT_EQ("unzip error. fileName=p ret=-3 2\n", zp::fetchFailureLine(r, "u", "p", "D", 9));
}

// A package body that never ended was read for the whole time-out (gigabytes for a package of
// a hundred bytes): only the inflated size was bounded. Now the bytes received are.
TEST_F(TransferTest, EndlessBodyStopsPastMaxReceived) {
  const std::string stream = gzipOf(std::string(2000, 'g'));
  for (bool gzip : {true, false}) {
    SCOPED_TRACE(gzip);
    EndlessServer server(stream);
    ASSERT_TRUE(server.start()) << server.error();
    // An expected size of 1 GiB keeps the size check out of the way, so that maxReceived is what
    // stops the transfer.
    zp::FileFetch what = into(gzip, 1 << 30, "");
    what.maxReceived = static_cast<int64_t>(stream.size());
    zp::FetchOptions options;
    options.url = server.url() + "pkg";
    options.timeoutSeconds = 30;
    zp::EasyHandle easy;
    auto start = std::chrono::steady_clock::now();
    zp::FetchResult r = zp::fetchFile(easy.get(), options, what);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(kWriteError, r.code);
    EXPECT_TRUE(r.overBound);
    EXPECT_LE(r.received, what.maxReceived);
    server.stop();
    // The server may send more than the client accepts, since socket buffers fill ahead of the
    // reader; the limit of 64 MiB allows for that.
    EXPECT_LT(server.sent(), 64u << 20);
    EXPECT_TRUE(namesIn(dir_.path()).empty());
  }
}

// A target whose last name part leaves no room for ".zpdl" streams into a short name of its own
// in the same folder, the same one every time.
TEST_F(TransferTest, LongTargetNameGetsShortTemporary) {
  // With the 5 characters of ".zpdl", 250 gives exactly 255 and still fits, 251 gives 256 and does
  // not, and 255 is the longest name allowed.
  for (size_t length : {250, 251, 255}) {
    SCOPED_TRACE(length);
    std::string path = dir_ / ("sub/" + std::string(length, 'n'));
    std::string temp = zp::downloadTempPath(path);
    EXPECT_EQ(0u, temp.rfind(dir_ / "sub/", 0));
    EXPECT_LE(temp.size() - temp.rfind('/') - 1, 255u);
    EXPECT_EQ(temp, zp::downloadTempPath(path));
    // Two long targets that differ only in their last character must not share a temporary.
    EXPECT_NE(temp, zp::downloadTempPath(path + "x"));
    LoopbackServer server;
    server.setReplies({LoopbackReply{reply("payload")}});
    ASSERT_TRUE(server.start()) << server.error();
    zp::FetchOptions options;
    options.connectTimeout = 5;
    options.timeoutSeconds = 20;
    EXPECT_TRUE(zp::fetchToFile(server.url() + "pkg", path, options, md5Of("payload"), false, 7,
                                1, nullptr));
    EXPECT_EQ("payload", readTextFile(path));
    EXPECT_EQ((std::set<std::string>{std::string(length, 'n')}), namesIn(dir_ / "sub"));
    // Removed so that the next length finds only its own file in the folder listing.
    fs::remove(path);
  }
  EXPECT_EQ(dir_ / "short.zpdl", zp::downloadTempPath(dir_ / "short"));
}

}  // namespace

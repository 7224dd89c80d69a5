/*
 * Checks the usage reports by the bytes that reach a loopback server and by what is left of the
 * exit report's file. Each test points the global reportHost at its own target, then sends
 * directly or stores an exit report and flushes it. The flush deletes the stored file whether or
 * not its content is sent. Further tests bound how long a send may hold up its caller when the
 * host is unresolvable, silent or verbose.
 */
#include "app/report.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/app_state.h"
#include "tests/app/report_server.h"
#include "tests/support/tempdir.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kHeaderTail[] =
    "User-Agent: Mozilla/5.0 (Windows; U; Windows NT 5.1; zh-CN; rv:1.9.2.3) Gecko/20100401 "
    "Firefox/3.6.3\r\n"
    "Content-Type:application/x-www-form-urlencoded\r\n";

class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    launcherDir = dir_.path();
    machineId = "0A1B-2C3D-4E5F";
  }
  // These are globals that outlive the fixture, so they are cleared to keep one test's folder,
  // identifier and host from reaching the next.
  void TearDown() override { launcherDir = machineId = reportHost = ""; }

  // The length is a literal from the caller, not body.size(), so the count is checked
  // independently. For ZpOpenPlayLaunch it is 5 + 16 + 5 + 14 + 8 = 48: "type=", the name,
  // "&mac=", the identifier, "&pidSid=".
  std::string expected(const std::string& host, const std::string& body, const char* length) {
    return "POST /webop/cms/log HTTP/1.0\r\nHost: " + host + "\r\n" + kHeaderTail +
           "Content-Length:" + length + "\r\nConnection:close\r\n\r\n" + body;
  }

  TempDir dir_;
};

TEST_F(ReportTest, EachReportTypeArrivesByteForByte) {
  auto server = startReportServer();
  ASSERT_TRUE(server);
  reportHost = server->address();

  sendUsageReport("ZpOpenPlayLaunch", "");
  sendUsageReport("ZpDownloadCompeletePlayLaunch", "");
  storeExitReport("");
  // Read before the flush, which deletes the file.
  EXPECT_EQ("type=ZpExitingPlayLaunch&mac=0A1B-2C3D-4E5F&pidSid=", readTextFile(exitReportPath()));
  flushExitReport(true);
  EXPECT_FALSE(fileExists(exitReportPath()));

  // Asserted, not expected: indexing got below needs all three requests to be there.
  ASSERT_TRUE(server->waitForRequests(3, std::chrono::seconds(5)));
  std::vector<std::string> got = server->requests();
  const std::string host = server->address();
  EXPECT_EQ(expected(host, "type=ZpOpenPlayLaunch&mac=0A1B-2C3D-4E5F&pidSid=", "48"), got[0]);
  EXPECT_EQ(expected(host, "type=ZpDownloadCompeletePlayLaunch&mac=0A1B-2C3D-4E5F&pidSid=", "61"),
            got[1]);
  EXPECT_EQ(expected(host, "type=ZpExitingPlayLaunch&mac=0A1B-2C3D-4E5F&pidSid=", "51"), got[2]);
}

TEST_F(ReportTest, EmptyMachineIdLeavesMacEmpty) {
  machineId = "";
  EXPECT_EQ("type=ZpOpenPlayLaunch&mac=&pidSid=", reportBody("ZpOpenPlayLaunch", ""));
  EXPECT_EQ("type=T&mac=&pidSid=p", reportBody("T", "p"));
}

TEST_F(ReportTest, LocalHostSwitchesReportingOffButKeepsTheExitFile) {
  // Something listening there would see any report that went out.
  LoopbackServer server("127.0.0.1", 80);
  server.setReplies({LoopbackReply{kReportReply}});
  bool listening = server.start();
  // Up to 30 retries 100 ms apart, so about three seconds before the test is skipped.
  for (int i = 0; i < 30 && !listening; ++i) {  // another test may hold the port for a moment
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    listening = server.start();
  }
  if (!listening) GTEST_SKIP() << "port 80 of 127.0.0.1 is taken: " << server.error();
  reportHost = "127.0.0.1";

  sendUsageReport("ZpOpenPlayLaunch", "");
  storeExitReport("");
  EXPECT_TRUE(fileExists(exitReportPath()));
  flushExitReport(true);
  EXPECT_FALSE(fileExists(exitReportPath()));
  // A stray report gets 300 ms to arrive; the connection count below also catches one that
  // connected without completing a request.
  EXPECT_FALSE(server.waitForRequests(1, std::chrono::milliseconds(300)));
  EXPECT_EQ(0, server.connections());
}

TEST_F(ReportTest, ExitFileMissingEmptyOrNotToBeSent) {
  auto server = startReportServer();
  ASSERT_TRUE(server);
  reportHost = server->address();

  flushExitReport(true);  // no file: nothing sent, nothing fails
  writeTextFile(exitReportPath(), "");
  flushExitReport(true);  // empty file: not sent, deleted
  EXPECT_FALSE(fileExists(exitReportPath()));
  storeExitReport("");
  flushExitReport(false);  // thrown away unsent
  EXPECT_FALSE(fileExists(exitReportPath()));

  EXPECT_FALSE(server->waitForRequests(1, std::chrono::milliseconds(300)));
  EXPECT_EQ(0, server->connections());
}

TEST_F(ReportTest, ExitFileThatCannotBeWrittenSendsNothing) {
  auto server = startReportServer();
  ASSERT_TRUE(server);
  reportHost = server->address();
  // This folder is never created, so storing has nowhere to write and the flush finds no file.
  launcherDir = dir_ / "missing/";
  storeExitReport("");
  flushExitReport(true);
  EXPECT_EQ(0, server->connections());
}

TEST_F(ReportTest, HostThatDoesNotResolveCostsAtMostTheTimeOut) {
  // Names that fail without any query leaving the machine: one refused before the resolver, one
  // the resolver itself rejects.
  for (const char* host : {"no such host", "a..b"}) {
    SCOPED_TRACE(host);
    reportHost = host;
    auto start = Clock::now();
    sendUsageReport("ZpOpenPlayLaunch", "");
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kReportTimeoutMs));
  }
}

TEST_F(ReportTest, SilentHostCostsAtMostTheTimeOut) {
  // The server takes the request, then holds the connection without sending a byte, so only the
  // sender's own time-out can end the wait.
  LoopbackReply silent;
  silent.sendBytes = 0;
  silent.stallAfterSend = true;
  auto server = startReportServer({silent});
  ASSERT_TRUE(server);
  reportHost = server->address();
  auto start = Clock::now();
  sendUsageReport("ZpOpenPlayLaunch", "");
  auto spent = Clock::now() - start;
  // The request did arrive, so the time was spent waiting for the reply, not failing to connect.
  EXPECT_EQ(1u, server->requests().size());
  // The lower bound allows 100 ms for timer differences, the upper one 1500 ms for a loaded
  // machine.
  EXPECT_GE(spent, std::chrono::milliseconds(kReportTimeoutMs - 100));
  EXPECT_LT(spent, std::chrono::milliseconds(kReportTimeoutMs + 1500));
}

TEST_F(ReportTest, ReplyLargerThanAMebibyteIsReadToItsEnd) {
  // The body is 1536 * 1024 = 1572864 bytes, one and a half mebibytes. Without a Content-Length,
  // only the closing of the connection marks its end.
  auto server = startReportServer(
      {LoopbackReply{"HTTP/1.0 200 OK\r\n\r\n" + std::string(1536 * 1024, 'x')}});
  ASSERT_TRUE(server);
  reportHost = server->address();
  auto start = Clock::now();
  sendUsageReport("ZpOpenPlayLaunch", "");
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kReportTimeoutMs));
  EXPECT_EQ(1u, server->requests().size());
}

}  // namespace

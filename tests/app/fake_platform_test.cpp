// The stand-ins that the launcher's test build carries in place of the online check and the
// opener: linked into this program the same way, ahead of the platform library's own.
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "tests/support/system.h"
#include "tests/support/tempdir.h"

namespace {

class FakePlatformTest : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetEnvironment("ZP_FAKE_OPEN_FILE");
    unsetEnvironment("ZP_FAKE_ONLINE");
    unsetEnvironment("ZP_FAKE_ONLINE_FILE");
  }

  TempDir dir_;
};

TEST_F(FakePlatformTest, OpenerRecordsTargetsInsteadOfStartingAHandler) {
  // No record file named: nothing opened. The real opener would have started a handler.
  EXPECT_FALSE(platformOpenWithDefault("http://127.0.0.1/page"));
  setEnvironment("ZP_FAKE_OPEN_FILE", dir_ / "opened.txt");
  EXPECT_TRUE(platformOpenWithDefault("http://127.0.0.1/a b?x=1&y=2"));
  EXPECT_TRUE(platformOpenWithDefault("second"));
  EXPECT_EQ("http://127.0.0.1/a b?x=1&y=2\nsecond\n", readTextFile(dir_ / "opened.txt"));
}

TEST_F(FakePlatformTest, OnlineAnswerIsScriptedByVariableOrFile) {
  EXPECT_TRUE(platformIsOnline());
  setEnvironment("ZP_FAKE_ONLINE", "0");
  EXPECT_FALSE(platformIsOnline());
  setEnvironment("ZP_FAKE_ONLINE_FILE", dir_ / "online");  // the file wins; absent: online
  EXPECT_TRUE(platformIsOnline());
  writeTextFile(dir_ / "online", "0");
  EXPECT_FALSE(platformIsOnline());
  writeTextFile(dir_ / "online", "1");
  EXPECT_TRUE(platformIsOnline());
}

}  // namespace

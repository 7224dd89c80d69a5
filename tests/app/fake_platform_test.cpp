// The stand-ins that tests preload into a launcher they start: loaded here the same way, from the
// built library, and called through their exported names.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/tempdir.h"

namespace {

class FakePlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    library_ = dlopen(ZP_BINARY_DIR "/bin/libzpplatform_fake.so", RTLD_NOW | RTLD_LOCAL);
    if (!library_) GTEST_SKIP() << "the stand-in library is not built: " << dlerror();
    open_ = reinterpret_cast<decltype(open_)>(
        dlsym(library_, "_Z23platformOpenWithDefaultRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE"));
    online_ = reinterpret_cast<decltype(online_)>(dlsym(library_, "_Z16platformIsOnlinev"));
    ASSERT_TRUE(open_ && online_);
  }
  void TearDown() override {
    unsetenv("ZP_FAKE_OPEN_FILE");
    unsetenv("ZP_FAKE_ONLINE");
    unsetenv("ZP_FAKE_ONLINE_FILE");
    if (library_) dlclose(library_);
  }

  void* library_ = nullptr;
  bool (*open_)(const std::string&) = nullptr;
  bool (*online_)() = nullptr;
  TempDir dir_;
};

TEST_F(FakePlatformTest, OpenerRecordsTargetsInsteadOfStartingAHandler) {
  EXPECT_FALSE(open_("http://127.0.0.1/page"));  // no record file named: nothing opened
  setenv("ZP_FAKE_OPEN_FILE", (dir_ / "opened.txt").c_str(), 1);
  EXPECT_TRUE(open_("http://127.0.0.1/a b?x=1&y=2"));
  EXPECT_TRUE(open_("second"));
  EXPECT_EQ("http://127.0.0.1/a b?x=1&y=2\nsecond\n", readTextFile(dir_ / "opened.txt"));
}

TEST_F(FakePlatformTest, OnlineAnswerIsScriptedByVariableOrFile) {
  EXPECT_TRUE(online_());
  setenv("ZP_FAKE_ONLINE", "0", 1);
  EXPECT_FALSE(online_());
  setenv("ZP_FAKE_ONLINE_FILE", (dir_ / "online").c_str(), 1);  // the file wins; absent: online
  EXPECT_TRUE(online_());
  writeTextFile(dir_ / "online", "0");
  EXPECT_FALSE(online_());
  writeTextFile(dir_ / "online", "1");
  EXPECT_TRUE(online_());
}

}  // namespace

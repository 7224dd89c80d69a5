// The keys an update trusts come from the host, else from the launch configuration, as the
// launcher gives them: a release signed by another key is refused before anything is fetched.
#include <gtest/gtest.h>

#include <string>

#include "tests/engine/update/update_fixture.h"

using namespace updatetest;

namespace {

class TrustTest : public ::testing::Test {
 protected:
  void TearDown() override {
    updateSetTrustedKeys(nullptr);
    writeTextFile(work_ / "none.xml", "<Launch/>");
    zpLaunch((work_ / "none.xml").c_str());
  }

  void launchTrusting(const std::string& keys) {
    writeTextFile(work_ / "cfg.xml", "<Launch><Pair key=\"trustedKeys\" value=\"" + keys +
                                         "\"/></Launch>");
    zpLaunch((work_ / "cfg.xml").c_str());
  }

  TempDir work_, input_, served_, install_;
};

TEST_F(TrustTest, LaunchConfigurationKeysUnlessTheHostGivesItsOwn) {
  Nginx nginx(served_.path());
  ASSERT_TRUE(nginx.start()) << nginx.errorLog();
  char publisher[ZP_PUBLIC_KEY_TEXT] = "", stranger[ZP_PUBLIC_KEY_TEXT] = "";
  ASSERT_EQ(0, makeGenerateKey((work_ / "publisher.key").c_str(), publisher));
  ASSERT_EQ(0, makeGenerateKey((work_ / "stranger.key").c_str(), stranger));
  const Tree tree = {{"a.txt", textBytes(4000, 1)}, {"b/c.req", textBytes(100, 2)}};
  writeTree(input_.path(), tree);
  makeRelease(input_.path(), served_.path(), "r1", false);
  const std::string config = served_ / "make-r1.xml";
  ASSERT_TRUE(makeWriteManifest(config.c_str(), nginx.url().c_str()));
  const std::string keyPath = work_ / "publisher.key";
  const char* keys[] = {keyPath.c_str()};
  ASSERT_TRUE(makeWriteStatement(config.c_str(), keys, 1, 30));

  const std::string root = install_ / "game/";
  // A refused release starts no main loop: planning's answer is the whole update.
  auto plan = [&] { return zpUpdate(nginx.url().c_str(), root.c_str(), nullptr, false); };
  launchTrusting(stranger);
  EXPECT_EQ(-1, plan());
  EXPECT_EQ(ZP_PLAN_UNTRUSTED, updatePlanStatus());
  EXPECT_FALSE(updateAuthenticated());
  EXPECT_NE(std::string::npos, std::string(updateRefusal()).find("no trusted key signed it"))
      << updateRefusal();
  EXPECT_TRUE(installedTree(root).empty()) << "nothing of the release was installed";
  zp_update_failure failure{};
  updateLastFailure(&failure);
  EXPECT_EQ(ZP_FAIL_UNTRUSTED, failure.kind);

  // Either key of the launch configuration will do; the host's own keys take its place.
  launchTrusting(std::string(stranger) + ", " + publisher);
  RunResult taken = runUpdate(nginx.url(), root, false);
  EXPECT_TRUE(taken.completed);
  EXPECT_EQ(ZP_PLAN_OK, updatePlanStatus());
  EXPECT_TRUE(updateAuthenticated());
  EXPECT_STREQ("", updateRefusal());
  EXPECT_EQ(tree, readTree(root, {"update.xml", "update.lock", kRemote, "local.sqlite",
                                  "release.json"}));

  updateSetTrustedKeys(stranger);
  EXPECT_EQ(-1, plan());
  EXPECT_EQ(ZP_PLAN_UNTRUSTED, updatePlanStatus());
  updateSetTrustedKeys(nullptr);
  launchTrusting("");
  runUpdate(nginx.url(), root, false);
  EXPECT_EQ(ZP_PLAN_OK, updatePlanStatus());
  EXPECT_FALSE(updateAuthenticated()) << "no key: not authenticated, as before";
}

}  // namespace

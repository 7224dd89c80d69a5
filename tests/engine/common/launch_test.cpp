/*
 * Loads launch files through zpLaunch and reads the results back through the separate getters for
 * name, addresses and cipher key. These values are program-wide state that each load replaces, so
 * the expectations depend on which file was loaded last. The return value is the text of the
 * newDown Pair, or null when there is none.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/support/tempdir.h"
#include "zephane.h"

namespace {

std::string launchXml(const std::string& pairs) {
  return "<?xml version=\"1.0\"?>\n<Launch>\n" + pairs + "</Launch>\n";
}

// Gives an unset value a visible text, so that it shows up as an ordinary mismatch.
const char* orNull(const char* text) { return text ? text : "(none)"; }

TEST(LaunchTest, ValuesNewDownAndReload) {
  TempDir dir;
  std::string first = dir / "cfg.xml";
  ASSERT_TRUE(writeTextFile(
      first, launchXml("<Pair key=\"launchName\" value=\"Zephane\"/>"
                       "<Pair key=\"cdnUrl\" value=\"http://127.0.0.1:1/base/\"/>"
                       "<Pair key=\"dataUrl\" value=\"127.0.0.1\"/>"
                       "<Pair key=\"openUrl\" value=\"http://127.0.0.1/done\"/>"
                       "<Pair key=\"newDown\" value=\"0\"/>")));
  const char* newDown = zpLaunch(first.c_str());
  ASSERT_NE(nullptr, newDown) << "a newDown Pair selects the pooled loop whatever its value";
  EXPECT_STREQ("0", newDown);
  EXPECT_STREQ("Zephane", orNull(launchName()));
  EXPECT_STREQ("http://127.0.0.1:1/base/", orNull(cdnURL()));
  EXPECT_STREQ("127.0.0.1", orNull(dataURL()));
  EXPECT_STREQ("http://127.0.0.1/done", orNull(openURL()));
  // The file has no cipherKey Pair, yet a key is still answered.
  EXPECT_STREQ("718305573", launchCipherKey());

  // Another file replaces every value; the manifest's spelling "cdnURL" is not the launch key.
  std::string second = dir / "other.xml";
  ASSERT_TRUE(writeTextFile(second, launchXml("<Pair key=\"launchName\" value=\"Beta\"/>"
                                              "<Pair key=\"cdnURL\" value=\"http://x/\"/>"
                                              "<Pair key=\"cipherKey\" value=\"k3y\"/>")));
  // Values the second file does not name become null instead of surviving from the first.
  EXPECT_EQ(nullptr, zpLaunch(second.c_str()));
  EXPECT_STREQ("Beta", orNull(launchName()));
  EXPECT_EQ(nullptr, cdnURL());
  EXPECT_EQ(nullptr, dataURL());
  EXPECT_EQ(nullptr, openURL());
  EXPECT_STREQ("k3y", launchCipherKey());

  // An empty newDown value still selects the pooled loop.
  ASSERT_TRUE(writeTextFile(first, launchXml("<Pair key=\"newDown\" value=\"\"/>")));
  EXPECT_NE(nullptr, zpLaunch(first.c_str()));

}

TEST(LaunchTest, MissingOrMalformedFileLeavesEverythingUnset) {
  TempDir dir;
  std::string bad = dir / "bad.xml";
  // The root is never closed, so the launchName before the end must not get through.
  ASSERT_TRUE(writeTextFile(bad, "<Launch><Pair key=\"launchName\" value=\"x\"/>"));
  for (const std::string& path : {dir / "missing.xml", bad}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(nullptr, zpLaunch(path.c_str()));
    EXPECT_EQ(nullptr, launchName());
    EXPECT_EQ(nullptr, cdnURL());

    EXPECT_STREQ(ZP_DEFAULT_CIPHER_KEY, launchCipherKey());
  }
}

}  // namespace

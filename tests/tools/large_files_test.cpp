// Files past 2 and 4 GiB, published by zpmake and installed and updated by zpupdate from nginx on
// 127.0.0.1. Sizes were 32-bit throughout: such a file was left out of the release without a
// word, and every installation that had it deleted it. The inputs are sparse; the packages and
// the installed files are not, so this test writes some 20 GB.
#include <gtest/gtest.h>

#include <random>

#include "tests/engine/update/update_fixture.h"
#include "tests/support/peak_memory.h"
#include "tests/support/process.h"
#include "tests/support/system.h"

using namespace updatetest;

namespace {

constexpr int64_t kGiB = int64_t{1} << 30;
constexpr int64_t kBlock = 1 << 16;
// What either tool may hold at its peak, in KiB, the sanitizers' share included: a small part of
// the files, so that a tool that held one whole would fail.
constexpr long kPeakKiB = 160 * 1024;

const std::string kZpmake = buildProgram("zpmake");
const std::string kZpupdate = buildProgram("zpupdate");

// A sparse file of size bytes with random blocks at the given offsets (the rest zeros).
void sparseFile(const std::string& path, int64_t size, const std::vector<int64_t>& blocks,
                unsigned seed) {
  ASSERT_TRUE(makeSizedFile(path, size)) << path;
  std::mt19937 random(seed);
  std::string block(kBlock, '\0');
  for (int64_t offset : blocks) {
    for (char& c : block) c = static_cast<char>(random());
    int64_t length = std::min<int64_t>(kBlock, size - offset);
    ASSERT_TRUE(writeAt(path, offset, block.substr(0, static_cast<size_t>(length))));
  }
}

bool sameBytes(const std::string& a, const std::string& b) { return sameFileBytes(a, b); }

TEST(LargeFilesTest, PublishedInstalledAndUpdatedExactly) {
  TempDir work, input, served, install;
  const std::string root = install / "game/";
  const std::string plain = "media/big.png";  // stored as it is: a package past 2 GiB
  const std::string packed = "data/huge.bin";  // zeros, compressed: a file past 4 GiB
  const int64_t plainSize = 5 * kGiB / 2, packedSize = 9 * kGiB / 2;
  ASSERT_TRUE(writeTextFile(input / "small.txt", textBytes(1000, 1)));
  ASSERT_TRUE(writeTextFile(input / "media/.keep", ""));
  ASSERT_TRUE(writeTextFile(input / "data/.keep", ""));
  // Random blocks on each side of the 2 GiB mark and at the end.
  sparseFile(input / plain, plainSize, {0, 2 * kGiB - kBlock / 2, plainSize - kBlock}, 1);
  sparseFile(input / packed, packedSize, {}, 2);
  ASSERT_TRUE(writeTextFile(
      work / "make.xml",
      "<Make>\n<Pair key=\"Input\" value=\"" + input.path() + "\"/>\n<Pair key=\"Output\" value=\"" +
          served.path() + "\"/>\n<Pair key=\"Remote\" value=\"release.sqlite\"/>\n"
          "<Filter step=\"compress\" type=\"exclude\" value=\".png\"/>\n</Make>\n"));
  Nginx nginx(served.path());
  ASSERT_TRUE(nginx.start());

  for (int release = 1; release <= 2; ++release) {
    SCOPED_TRACE(release);
    if (release == 2) {
      // Each big file changes in one block: past 4 GiB, and across the 2 GiB mark.
      sparseFile(input / packed, packedSize, {4 * kGiB + kBlock}, 3);
      sparseFile(input / plain, plainSize, {0, 2 * kGiB - kBlock / 2, plainSize - kBlock}, 4);
    }
    MeasuredRun made = runMeasured(work.path(), {kZpmake, "make.xml", "--release",
                                                 "r" + std::to_string(release), "--manifest",
                                                 nginx.url(), "-q"});
    ASSERT_EQ(0, made.status) << made.err;
    EXPECT_LT(made.peakKiB, kPeakKiB);
    MeasuredRun updated =
        runMeasured(work.path(), {kZpupdate, "-q", "--new-loop", nginx.url(), root});
    ASSERT_EQ(0, updated.status) << updated.err;
    EXPECT_LT(updated.peakKiB, kPeakKiB);
    EXPECT_EQ(plainSize, static_cast<int64_t>(fs::file_size(root + plain)));
    EXPECT_EQ(packedSize, static_cast<int64_t>(fs::file_size(root + packed)));
    EXPECT_TRUE(sameBytes(input / plain, root + plain));
    EXPECT_TRUE(sameBytes(input / packed, root + packed));
    EXPECT_EQ(readAll(input / "small.txt"), readAll(root + "small.txt"));

    // In place with the recorded sizes: the next run fetches nothing.
    MeasuredRun again = runMeasured(work.path(), {kZpupdate, nginx.url(), root});
    ASSERT_EQ(0, again.status) << again.err;
    EXPECT_EQ(std::string::npos, readAll(work / "Launcher.txt").find("main push task"));
  }
}

}  // namespace

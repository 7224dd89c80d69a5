// Running out of memory anywhere in an update or a make (planning, the main loop, a download
// worker, the maker's pool) is a failure the host hears about, never the end of the process.
// One allocation fails at a time, at a different point on each round; afterwards a plain update
// must still bring the installation to the exact release.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

#include "tests/engine/update/update_fixture.h"

namespace {

// Counts allocations down while armed (>= 0); the one that reaches zero throws.
std::atomic<long> gFailAt{-1};

void* allocate(size_t size) {
  if (gFailAt.load(std::memory_order_relaxed) >= 0 && gFailAt.fetch_sub(1) == 0) {
    throw std::bad_alloc();
  }
  void* p = std::malloc(size != 0 ? size : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(size_t size) { return allocate(size); }
void* operator new[](size_t size) { return allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

using namespace updatetest;

namespace {

Tree release() {
  return {{"readme.txt", textBytes(3000, 1)},
          {"bin/game.bin", noiseBytes(60000, 2)},
          {"core.req", textBytes(800, 4)},
          {"lib/one.dat", textBytes(1500, 5)}};
}

class OutOfMemoryTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, chdir(work_.path().c_str()));
    selectLoop(work_, GetParam());
  }
  void TearDown() override { gFailAt = -1; }
  TempDir work_, input_, served_, install_;
};

TEST_P(OutOfMemoryTest, AFailedAllocationAnywhereEndsCleanly) {
  writeTree(input_.path(), release());
  makeRelease(input_.path(), served_.path(), "r1", false);
  Nginx nginx(served_.path());
  ASSERT_TRUE(nginx.start());
  writeManifest(served_.path(), nginx.url(), "r1");

  for (long at : {0L, 3L, 20L, 60L, 150L, 400L, 1000L, 3000L}) {
    SCOPED_TRACE(at);
    std::string root = install_ / ("game" + std::to_string(at) + "/");
    std::string base = nginx.url();
    gFailAt = at;
    int queued = zpUpdate(base.c_str(), root.c_str(), nullptr, false);
    int plan = updatePlanStatus();
    // A plan that stopped before the databases leaves nothing to start or to wait for.
    bool started = queued >= 0 && (plan == ZP_PLAN_OK || plan == ZP_PLAN_NO_RELEASE_DB ||
                                   plan == ZP_PLAN_NO_STATE_DB);
    if (started) {
      updateStart(nullptr);
      bool complete = false;
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!complete && std::chrono::steady_clock::now() < end) {
        complete = updateComplete();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_TRUE(complete);
    }
    gFailAt = -1;

    RunResult again = runUpdate(nginx.url(), root, false);
    ASSERT_TRUE(again.completed);
    EXPECT_EQ(release(), installedTree(root));
  }
}

// The maker has no loop to choose: its cases run once.
class OutOfMemoryMakeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, chdir(work_.path().c_str())); }
  void TearDown() override { gFailAt = -1; }
  TempDir work_, input_, served_;
};

TEST_F(OutOfMemoryMakeTest, MakerSurvivesAFailedAllocation) {
  writeTree(input_.path(), release());
  makeRelease(input_.path(), served_.path(), "m", false);
  std::string config = served_ / "make-m.xml";  // the configuration makeRelease wrote
  for (long at : {0L, 10L, 100L, 1000L}) {
    SCOPED_TRACE(at);
    std::string version = "m" + std::to_string(at);
    makeSetVersion(version.c_str());
    gFailAt = at;
    zpMake(config.c_str(), nullptr, nullptr, false);
    gFailAt = -1;
  }
  // The process goes on, and so does the maker.
  makeSetVersion("after");
  zpMake(config.c_str(), nullptr, nullptr, false);
  zp_make_result result;
  makeLastResult(&result);
  EXPECT_EQ(ZP_MAKE_OK, result.status);
  EXPECT_EQ(4, result.files);
}

INSTANTIATE_TEST_SUITE_P(Loops, OutOfMemoryTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "NewLoop" : "OldLoop";
                         });

}  // namespace

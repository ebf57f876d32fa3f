/*
 * Checks the process-wide memory of which mounts refused which operation, through free functions
 * alone. Refusals are recorded per device number and kind, then queried, first from one thread and
 * then after many threads recorded the same mount. That memory outlives a test, so the fixture
 * empties it around each one.
 */
#include "platform/mount_refusals.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace platform {
namespace {

class MountRefusalsTest : public ::testing::Test {
 protected:
  MountRefusalsTest() { ForgetMountRefusals(); }
  ~MountRefusalsTest() override { ForgetMountRefusals(); }
};

TEST_F(MountRefusalsTest, EachMountAndEachRefusalOnItsOwn) {
  EXPECT_FALSE(AnyMountRefusal());
  RememberMountRefusal(41, Refusal::kRenameNoReplace);
  EXPECT_TRUE(AnyMountRefusal());
  EXPECT_TRUE(MountRefuses(41, Refusal::kRenameNoReplace));
  EXPECT_FALSE(MountRefuses(41, Refusal::kUnnamedFile));
  EXPECT_FALSE(MountRefuses(42, Refusal::kRenameNoReplace));
  // Device 0 is a valid number here: with only 41 remembered, it must not match as if it were an
  // unused entry.
  EXPECT_FALSE(MountRefuses(0, Refusal::kRenameNoReplace));

  RememberMountRefusal(41, Refusal::kUnnamedFile);
  RememberMountRefusal(0, Refusal::kUnnamedFile);
  EXPECT_TRUE(MountRefuses(41, Refusal::kRenameNoReplace));
  EXPECT_TRUE(MountRefuses(41, Refusal::kUnnamedFile));
  EXPECT_TRUE(MountRefuses(0, Refusal::kUnnamedFile));
  EXPECT_FALSE(MountRefuses(0, Refusal::kRenameNoReplace));

  ForgetMountRefusals();
  EXPECT_FALSE(AnyMountRefusal());
  EXPECT_FALSE(MountRefuses(41, Refusal::kRenameNoReplace));
}

// Many workers remembering one mount at once take one slot between them: all
// the other mounts still fit, and past the bound a mount is simply not
// remembered.
TEST_F(MountRefusalsTest, OneSlotPerMountAndABound) {
  // Must lie outside 1 to kMountsRemembered - 1, or the loops below would reuse its slot and leave
  // the table short of full.
  constexpr dev_t kShared = 1000;
  std::vector<std::thread> workers;
  for (int i = 0; i < 16; ++i) {
    workers.emplace_back([] {
      for (int round = 0; round < 100; ++round) RememberMountRefusal(kShared, Refusal::kRenameNoReplace);
    });
  }
  for (auto& worker : workers) worker.join();
  // Starts at 1 because kShared holds one slot: these kMountsRemembered - 1 devices fill the rest
  // exactly, so a duplicate slot left by the race would push one out.
  for (dev_t device = 1; device < kMountsRemembered; ++device) {
    RememberMountRefusal(device, Refusal::kUnnamedFile);
  }
  EXPECT_TRUE(MountRefuses(kShared, Refusal::kRenameNoReplace));
  for (dev_t device = 1; device < kMountsRemembered; ++device) {
    EXPECT_TRUE(MountRefuses(device, Refusal::kUnnamedFile)) << device;
  }
  RememberMountRefusal(kShared + 1, Refusal::kUnnamedFile);
  EXPECT_FALSE(MountRefuses(kShared + 1, Refusal::kUnnamedFile));
  RememberMountRefusal(kShared, Refusal::kUnnamedFile);  // a mount held gains a refusal
  EXPECT_TRUE(MountRefuses(kShared, Refusal::kUnnamedFile));
}

}  // namespace
}  // namespace platform

#include "host/server/freed_memory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using host::FreedMemory;

// Waits up to 5 s for `freed` to have given back `n` times.
bool GaveBack(const FreedMemory& freed, uint64_t n) {
  for (int i = 0; i < 500 && freed.give_backs() < n; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return freed.give_backs() == n;
}

TEST(FreedMemoryTest, LargeRequestsAskForOneGiveBackAnInterval) {
  FreedMemory freed;
  freed.Freed(host::kGiveBackAfterBytes - 1);  // small: nothing to give back
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(freed.give_backs(), 0u);
  freed.Freed(host::kGiveBackAfterBytes);
  ASSERT_TRUE(GaveBack(freed, 1));
  // Those that end within the interval share the give-back at its end.
  freed.Freed(host::kGiveBackAfterBytes);
  freed.Freed(10 * host::kGiveBackAfterBytes);
  EXPECT_TRUE(GaveBack(freed, 2));
  std::this_thread::sleep_for(host::kGiveBackInterval + std::chrono::milliseconds(200));
  EXPECT_EQ(freed.give_backs(), 2u);
}

}  // namespace

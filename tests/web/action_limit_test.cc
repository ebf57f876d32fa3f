#include "web/action_limit.h"

#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;
using vok::ActionLimit;

TEST(ActionLimitTest, NoRoomToWaitTurnsAwayAtOnce) {
  // A wait of a minute that would be noticed: nobody may queue here.
  ActionLimit limit(2, 0, milliseconds(60'000));
  ActionLimit::Place a = limit.Enter();
  ActionLimit::Place b = limit.Enter();
  EXPECT_TRUE(a && b);
  EXPECT_FALSE(limit.Enter());
}

TEST(ActionLimitTest, WaiterTakesThePlaceGivenBack) {
  ActionLimit limit(1, 1, milliseconds(60'000));
  std::optional<ActionLimit::Place> held(limit.Enter());
  ASSERT_TRUE(*held);
  bool waiter_got_place = false;
  std::thread waiter([&] { waiter_got_place = static_cast<bool>(limit.Enter()); });
  held.reset();
  waiter.join();
  EXPECT_TRUE(waiter_got_place);
  // The waiter's place went back when it ended.
  EXPECT_TRUE(limit.Enter());
}

TEST(ActionLimitTest, WaitEndsEmptyAfterItsTime) {
  ActionLimit limit(1, 4, milliseconds(50));
  ActionLimit::Place held = limit.Enter();
  ASSERT_TRUE(held);
  EXPECT_FALSE(limit.Enter());
}

}  // namespace

// The connection bound that fits a descriptor limit.
#include "host/server/descriptor_limit.h"

#include <gtest/gtest.h>

namespace {

TEST(DescriptorLimitTest, ConnectionsFitBesideTheReserveForFiles) {
  struct Case {
    int wanted;
    uint64_t limit;
    int workers;
    int fitted;
  } cases[] = {
      {10000, 1 << 20, 32, 10000},  // room to spare: the bound stays
      {10000, 20000, 32, 9840},     // (20000 - 64 - 8 * 32) / 2
      {10000, 1024, 32, 352},
      {10000, 200, 4, 52},
      {10, 200, 4, 10},
      {10000, 100, 32, 1},          // less than the reserve: one connection still
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host::FitConnections(c.wanted, c.limit, c.workers), c.fitted) << c.limit << " " << c.workers;
  }
}

}  // namespace

// The listing budget: listings held in blocks within a bound, the oldest
// waiting and the younger refused; the listing text in blocks is the
// listing text.
#include "util/listing_budget.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "tests/support/fake_ecb.h"
#include "util/utils.h"

namespace vok {
namespace {

// What a ListingText holds, as one text; the budget holds nothing afterwards.
std::string Drained(ListingText text) {
  std::string all;
  text.Drain([&](std::string_view piece) {
    EXPECT_LE(piece.size(), ListingText::kBlockBytes);
    all.append(piece);
  });
  EXPECT_EQ(text.size(), 0u);
  return all;
}

class ListingBlocksTest : public ::testing::Test {
 protected:
  vok_test::TempDrive drive_;
};

TEST_F(ListingBlocksTest, SameBytesAsTheListingText) {
  // Sub-folders, names outside ASCII and in either case, and a text of many
  // blocks, whose lines cross block boundaries.
  drive_.WriteFile("D:\\L\\b.xml", "");
  drive_.WriteFile("D:\\L\\A.xml", "");
  drive_.WriteFile("D:\\L\\s\\c.xml", "");
  drive_.WriteFile("D:\\L\\s\\t\\d.xml", "");
  drive_.WriteFile("D:\\L\\\xC7" "a.xml", "");
  drive_.WriteFile("D:\\L\\\xE7" "b.xml", "");
  for (int i = 0; i < 3000; ++i) {
    drive_.WriteFile("D:\\L\\muitos\\TM0001123420261222" + std::to_string(100000 + i) + ".xml", "");
  }
  ListingBudget budget(64 << 20);
  for (const std::string_view mask : {"*.xml", "*.*", "*.png", ""}) {
    EXPECT_EQ(Drained(ListFilesInBlocks("D:\\L", mask, budget)), ListFilesText("D:\\L", mask)) << mask;
    EXPECT_EQ(budget.used(), 0u) << mask;
  }
}

TEST_F(ListingBlocksTest, MissingFolderFailsAndHoldsNothing) {
  ListingBudget budget(64 << 20);
  EXPECT_THROW(ListFilesInBlocks("D:\\Nada", "*.*", budget), platform::IoError);
  EXPECT_EQ(budget.used(), 0u);
}

TEST_F(ListingBlocksTest, ListingLargerThanTheWholeBudgetIsRefusedAtOnce) {
  for (int i = 0; i < 8000; ++i) drive_.WriteFile("D:\\L\\lote" + std::to_string(i) + ".xml", "");
  ListingBudget budget(64 << 10);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_THROW(ListFilesInBlocks("D:\\L", "*.xml", budget), platform::OutOfMemoryError);
  // Refused without waiting: no other listing holds anything it could give back.
  EXPECT_LT(std::chrono::steady_clock::now() - began, kListingWait / 2);
  EXPECT_EQ(budget.used(), 0u);
}

TEST_F(ListingBlocksTest, SmallListingNeedsNoRoom) {
  drive_.WriteFile("D:\\L\\a.xml", "");
  ListingBudget budget(1);
  ListingShare other(budget);
  other.Take(kListingBytesFree + 1);  // the budget is full
  EXPECT_EQ(Drained(ListFilesInBlocks("D:\\L", "*.xml", budget)), "D:\\L\\a.xml\r\n");
}

// ---- Shares of one budget ----

constexpr size_t kFree = kListingBytesFree;

TEST(ListingShareTest, CountsOnlyPastTheFreePartAndGivesBackOnDestruction) {
  ListingBudget budget(1000);
  {
    ListingShare share(budget);
    share.Take(kFree);
    EXPECT_EQ(budget.used(), 0u);
    share.Take(600);
    EXPECT_EQ(budget.used(), 600u);
    share.Give(100);
    EXPECT_EQ(budget.used(), 500u);
  }
  EXPECT_EQ(budget.used(), 0u);
}

TEST(ListingShareTest, OldestWaitsForRoomWhileYoungerIsRefusedWhenNoneIsLeft) {
  ListingBudget budget(1000);
  ListingShare oldest(budget);
  ListingShare younger(budget);
  younger.Take(kFree + 500);
  younger.Take(300);
  oldest.Take(kFree);
  // The oldest waits for the 800 the younger holds.
  auto waiting = std::async(std::launch::async, [&] { oldest.Take(500); });
  ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // The younger, begun, grows in what is left, and is refused when nothing is.
  younger.Take(100);
  EXPECT_THROW(younger.Take(200), platform::OutOfMemoryError);
  younger.Give(kFree + 900);
  waiting.get();
  EXPECT_EQ(budget.used(), 500u);
  // A younger begins to count only with an eighth of the budget to spare.
  EXPECT_THROW(younger.Take(kFree + 400), platform::OutOfMemoryError);
  younger.Take(kFree + 375);
  EXPECT_EQ(budget.used(), 875u);
}

TEST(ListingShareTest, OldestIsRefusedWhenTheOthersGiveNothingBackInTime) {
  ListingBudget budget(1000);
  ListingShare oldest(budget);
  ListingShare younger(budget);
  younger.Take(kFree + 500);
  younger.Take(500);
  oldest.Take(kFree);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_THROW(oldest.Take(1), platform::OutOfMemoryError);
  EXPECT_GE(std::chrono::steady_clock::now() - began, kListingWait);
  EXPECT_EQ(budget.used(), 1000u);
}

TEST(ListingShareTest, YoungerFindingNoRoomIsRefusedAtOnce) {
  // Listings that each hold part of the budget never wait for each other:
  // the younger is refused without waiting, and what it gives back lets
  // the oldest go on.
  ListingBudget budget(1000);
  ListingShare oldest(budget);
  auto younger = std::make_unique<ListingShare>(budget);
  oldest.Take(kFree + 500);
  younger->Take(kFree + 300);
  younger->Take(200);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_THROW(younger->Take(1), platform::OutOfMemoryError);
  EXPECT_LT(std::chrono::steady_clock::now() - began, kListingWait / 2);
  auto waiting = std::async(std::launch::async, [&] { oldest.Take(300); });
  younger.reset();
  waiting.get();
  EXPECT_EQ(budget.used(), 800u);
}

}  // namespace
}  // namespace vok

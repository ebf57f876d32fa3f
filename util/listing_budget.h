// The memory the batch listings of the process hold at once: the names of
// the folder being read and the listing text until it is written. Each
// listing takes a ListingShare, which takes bytes as the listing grows and
// gives them back as the text goes out. Any thread; one share per thread.
//
// A listing that finds no room waits for the others only while it is the
// oldest listing in progress; a younger one is refused at once. So listings
// that each hold a part of the budget never wait for each other, and at most
// one worker waits for listing memory while the requests behind it need the
// workers. A listing begins to count in the budget (past its free part) only
// while the oldest waits for nothing and an eighth of the budget is left
// beside what it takes, so that the room goes to the listings begun, which
// are refused less often half-way. The oldest is refused when it finds no
// room within kListingWait, or needs more than the whole budget alone. A
// refusal is platform::OutOfMemoryError.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>

#include "platform/fs.h"

namespace vok {

// What a listing holds without counting: the names and the text of a small
// listing (a block of each and the first entries) never wait. With at most
// one listing per module instance, this leaves 32 times as much unbounded.
inline constexpr size_t kListingBytesFree = 192 << 10;

// A listing begins to count in the budget only while at least this part
// of it (one in so many) is left beside what it takes.
inline constexpr size_t kListingHeadroom = 8;

// How long a listing may wait for room in all before it is refused, as the
// host's own consumers wait for its memory budget.
inline constexpr std::chrono::milliseconds kListingWait{2000};

class ListingBudget {
 public:
  explicit ListingBudget(size_t limit) : limit_(limit) {}
  ListingBudget(const ListingBudget&) = delete;
  ListingBudget& operator=(const ListingBudget&) = delete;

  // Makes the bound `limit` bytes, for the shares taken from now on.
  void set_limit(size_t limit);
  size_t limit() const;
  size_t used() const;

 private:
  friend class ListingShare;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  size_t limit_;
  size_t used_ = 0;
  uint64_t next_ticket_ = 1;
  std::set<uint64_t> listings_;  // tickets of the listings in progress, oldest first
  bool oldest_waits_ = false;
};

// Returns the process's budget, bounded by the Config's listing_budget.
ListingBudget& ProcessListingBudget();

// One listing's part of a ListingBudget, given back whole when it goes.
class ListingShare final : public platform::ListingMemory {
 public:
  explicit ListingShare(ListingBudget& budget);
  ~ListingShare();
  ListingShare(const ListingShare&) = delete;
  ListingShare& operator=(const ListingShare&) = delete;

  // Takes `bytes`, counting what passes kListingBytesFree: at once when
  // they fit (for a listing that begins to count, with the headroom above
  // and while the oldest does not wait); otherwise the oldest listing waits
  // for them. Throws platform::OutOfMemoryError for a younger listing, for
  // the oldest when they do not fit within kListingWait of its first wait,
  // and when this listing alone would pass the bound.
  void Take(size_t bytes) override;
  void Give(size_t bytes) noexcept override;

  size_t held() const noexcept { return held_; }

 private:
  static size_t Counted(size_t held) noexcept { return held > kListingBytesFree ? held - kListingBytesFree : 0; }
  bool Oldest() const;  // under the budget's lock
  std::chrono::steady_clock::time_point Deadline();

  ListingBudget& budget_;
  uint64_t ticket_;
  size_t held_ = 0;  // in all, the part past kListingBytesFree counted in the budget
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

}  // namespace vok

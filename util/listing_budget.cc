#include "util/listing_budget.h"

#include "platform/config.h"
#include "platform/errors.h"

namespace vok {

void ListingBudget::set_limit(size_t limit) {
  const std::lock_guard<std::mutex> lock(mutex_);
  limit_ = limit;
  changed_.notify_all();
}

size_t ListingBudget::used() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return used_;
}

size_t ListingBudget::limit() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return limit_;
}

ListingBudget& ProcessListingBudget() {
  static ListingBudget budget(platform::GetConfig().listing_budget);
  // The Config is constant while requests run; a test may change it between them.
  if (const size_t limit = platform::GetConfig().listing_budget; budget.limit() != limit) budget.set_limit(limit);
  return budget;
}

ListingShare::ListingShare(ListingBudget& budget) : budget_(budget) {
  const std::lock_guard<std::mutex> lock(budget_.mutex_);
  ticket_ = budget_.next_ticket_++;
  budget_.listings_.insert(ticket_);
}

ListingShare::~ListingShare() {
  const std::lock_guard<std::mutex> lock(budget_.mutex_);
  budget_.used_ -= Counted(held_);
  budget_.listings_.erase(ticket_);
  // The next oldest may be waiting for its turn.
  budget_.changed_.notify_all();
}

bool ListingShare::Oldest() const { return *budget_.listings_.begin() == ticket_; }

std::chrono::steady_clock::time_point ListingShare::Deadline() {
  if (!deadline_) deadline_ = std::chrono::steady_clock::now() + kListingWait;
  return *deadline_;
}

void ListingShare::Take(size_t bytes) {
  const size_t wanted = Counted(held_ + bytes) - Counted(held_);
  if (wanted == 0) {
    held_ += bytes;
    return;
  }
  std::unique_lock<std::mutex> lock(budget_.mutex_);
  for (;;) {
    const bool oldest = Oldest();
    if (oldest || Counted(held_) > 0) {
      // Begun: it grows while there is room.
      if (budget_.used_ + wanted <= budget_.limit_) break;
    } else if (!budget_.oldest_waits_ &&
               budget_.used_ + wanted + budget_.limit_ / kListingHeadroom <= budget_.limit_) {
      // A listing begins counting only with room to spare and while the
      // oldest waits for none, so that those begun can end.
      break;
    }
    // Only the oldest waits, and only for what others hold: a listing that
    // waits holds a worker, which the requests behind it need.
    if (!oldest || Counted(held_ + bytes) > budget_.limit_) throw platform::OutOfMemoryError();
    budget_.oldest_waits_ = true;
    const bool timed_out = budget_.changed_.wait_until(lock, Deadline()) == std::cv_status::timeout;
    budget_.oldest_waits_ = false;
    if (timed_out && budget_.used_ + wanted > budget_.limit_) throw platform::OutOfMemoryError();
  }
  budget_.used_ += wanted;
  held_ += bytes;
}

void ListingShare::Give(size_t bytes) noexcept {
  const size_t given = Counted(held_) - Counted(held_ - bytes);
  held_ -= bytes;
  if (given == 0) return;
  const std::lock_guard<std::mutex> lock(budget_.mutex_);
  budget_.used_ -= given;
  budget_.changed_.notify_all();
}

}  // namespace vok

/*
 * Turns the time a client has earned into deadlines, and shares out a byte total through one
 * atomic counter, which reservations move by the difference from what they hold.
 */
#include "host/server/budget.h"

#include <algorithm>
#include <thread>

namespace host {

ClientBudget::Clock::time_point ClientBudget::Expiry(std::chrono::milliseconds idle) const {
  using Seconds = std::chrono::duration<double>;
  // With a 10 s base, 1000 bytes/s and 5000 bytes moved, the allowance is 15 s; after 12 s waited,
  // 3 s are left.
  double allowance = Seconds(base_).count() + static_cast<double>(credit_) / static_cast<double>(min_rate_);
  double left = allowance - Seconds(waited_).count();
  auto now = Clock::now();
  if (left >= Seconds(idle).count()) return now + idle;
  return now + std::chrono::duration_cast<Clock::duration>(Seconds(std::max(left, 0.0)));
}

bool ByteBudget::TryTake(uint64_t n) {
  uint64_t used = used_.load(std::memory_order_relaxed);
  do {
    // Testing n first keeps total_ - n from wrapping; used may already exceed the total through
    // Take.
    if (n > total_ || used > total_ - n) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

bool Reservation::Resize(uint64_t n) {
  if (budget_ == nullptr || n == held_) return budget_ != nullptr || n == 0;
  if (n > held_) {
    if (!budget_->TryTake(n - held_)) return false;
  } else {
    budget_->Give(held_ - n);
  }
  held_ = n;
  return true;
}

bool Reservation::ResizeWaiting(uint64_t n) {
  // Resize runs before each clock check, so memory freed during the last sleep still counts.
  for (auto until = std::chrono::steady_clock::now() + kMemoryWait; !Resize(n);) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(kMemoryWaitStep);
  }
  return true;
}

void Reservation::Hold(uint64_t n) {
  if (budget_ == nullptr) return;
  if (n > held_) {
    budget_->Take(n - held_);
  } else {
    budget_->Give(held_ - n);
  }
  held_ = n;
}

}  // namespace host

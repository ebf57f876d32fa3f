/*
 * Two counters under one mutex decide who enters, queues or is turned away; a leaving caller wakes
 * one waiter.
 */
#include "web/action_limit.h"

namespace vok {

ActionLimit::Place::~Place() {
  if (limit_) limit_->Leave();
}

ActionLimit::Place ActionLimit::Enter() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (inside_ >= at_once_) {
    if (queued_ >= waiting_) return Place();
    ++queued_;
    // Waiting releases the mutex, so Leave can lower inside_.
    const bool freed = freed_.wait_for(lock, wait_, [this] { return inside_ < at_once_; });
    --queued_;
    if (!freed) return Place();
  }
  ++inside_;
  return Place(this);
}

void ActionLimit::Leave() noexcept {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --inside_;
  }
  freed_.notify_one();
}

}  // namespace vok

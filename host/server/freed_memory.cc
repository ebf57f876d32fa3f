/*
 * Trims the heap on a thread of its own, so that callers of Freed only set a flag and wake it.
 * mutex_ guards asked_, stopping_ and give_backs_, and requests that end before the thread clears
 * asked_ share one give-back.
 */
#include "host/server/freed_memory.h"

#include <malloc.h>

#include "host/server/metrics.h"

namespace host {

// thread_ is declared last, so the mutex, the condition variable and the flags exist before Run
// uses them.
FreedMemory::FreedMemory() : thread_([this] { Run(); }) {}

FreedMemory::~FreedMemory() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void FreedMemory::Freed(uint64_t bytes) {
  if (bytes < kGiveBackAfterBytes) return;
  {
    const std::lock_guard lock(mutex_);
    if (asked_) return;
    asked_ = true;
  }
  wake_.notify_one();
}

uint64_t FreedMemory::give_backs() const {
  const std::lock_guard lock(mutex_);
  return give_backs_;
}

void FreedMemory::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return asked_ || stopping_; });
    if (stopping_) return;
    asked_ = false;
    // The trim runs unlocked, so Freed does not wait for it; a Freed during the trim sets asked_
    // again and gets a round of its own.
    lock.unlock();
    malloc_trim(0);
    ProcessMetrics().GaveBackMemory();
    lock.lock();
    ++give_backs_;
    // What ends within the interval waits for the next give-back at its end.
    wake_.wait_for(lock, kGiveBackInterval, [this] { return stopping_; });
  }
}

}  // namespace host

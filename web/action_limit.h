// A bound on the workers one kind of action may hold while it waits on an
// outside resource: at most `at_once` callers inside, at most `waiting` more
// waiting for a place, each no longer than `wait`; everyone else is turned
// away at once. So a resource that hangs holds a few workers, never all of
// them. Any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace vok {

class ActionLimit {
 public:
  ActionLimit(size_t at_once, size_t waiting, std::chrono::milliseconds wait)
      : at_once_(at_once), waiting_(waiting), wait_(wait) {}
  ActionLimit(const ActionLimit&) = delete;
  ActionLimit& operator=(const ActionLimit&) = delete;

  // A place inside the limit, given back by the destructor; empty when the
  // caller was turned away.
  class Place {
   public:
    Place() = default;
    Place(Place&& other) noexcept : limit_(other.limit_) { other.limit_ = nullptr; }
    Place& operator=(Place&&) = delete;
    ~Place();
    explicit operator bool() const noexcept { return limit_ != nullptr; }

   private:
    friend class ActionLimit;
    explicit Place(ActionLimit* limit) noexcept : limit_(limit) {}
    ActionLimit* limit_ = nullptr;
  };

  // Returns a place at once when one is free; otherwise waits for one up to
  // the wait, when fewer than `waiting` callers wait already. Returns an
  // empty place when none came.
  Place Enter();

 private:
  void Leave() noexcept;

  const size_t at_once_;
  const size_t waiting_;
  const std::chrono::milliseconds wait_;
  std::mutex mutex_;
  std::condition_variable freed_;
  size_t inside_ = 0;
  size_t queued_ = 0;
};

}  // namespace vok

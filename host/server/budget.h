// What a client and all clients together may take from the server: the time
// a client may keep a request waiting (ClientBudget, used by one connection
// at a time) and the bytes the server buffers across connections
// (ByteBudget, shared by every thread, with Reservation as its RAII share).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace host {

// How long a request may wait on its client, for its body or for its answer:
// a fixed allowance plus the time its bytes take at the minimum rate, earned
// by the bytes actually moved. Only time spent waiting in reads or writes
// counts, so a slow extension does not use up the client's allowance.
class ClientBudget {
 public:
  using Clock = std::chrono::steady_clock;

  ClientBudget() = default;
  ClientBudget(std::chrono::milliseconds base, uint64_t min_rate) : base_(base), min_rate_(min_rate) {}

  // Returns the expiry of the next read or write: `idle` from now, or sooner
  // when the allowance runs out (at once when it has).
  Clock::time_point Expiry(std::chrono::milliseconds idle) const;

  // Counts a read or write that began at `began` and moved `bytes`.
  void Spent(Clock::time_point began, uint64_t bytes) { Spent(began, Clock::now(), bytes); }
  void Spent(Clock::time_point began, Clock::time_point ended, uint64_t bytes) {
    waited_ += ended - began;
    credit_ += bytes;
  }

 private:
  std::chrono::milliseconds base_{0};
  uint64_t min_rate_ = 1;
  uint64_t credit_ = 0;
  Clock::duration waited_{0};
};

// A count of bytes in use against a fixed total. Thread-safe.
class ByteBudget {
 public:
  explicit ByteBudget(uint64_t total) : total_(total) {}

  // Takes `n` bytes. Returns false, taking nothing, when they would pass the total.
  bool TryTake(uint64_t n);
  // Takes `n` bytes even past the total, so that others find less.
  void Take(uint64_t n) { used_.fetch_add(n, std::memory_order_relaxed); }
  // Gives back `n` bytes taken before.
  void Give(uint64_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  uint64_t used() const { return used_.load(std::memory_order_relaxed); }
  uint64_t total() const { return total_; }

 private:
  const uint64_t total_;
  std::atomic<uint64_t> used_{0};
};

// How long what finds the memory budget spent waits for memory, which others
// give back soon, and how often it looks again, before it is refused (503).
inline constexpr std::chrono::milliseconds kMemoryWait{2000};
inline constexpr std::chrono::milliseconds kMemoryWaitStep{5};

// A share of a ByteBudget that grows on request and is given back whole when
// it goes. Used by one thread at a time.
class Reservation {
 public:
  Reservation() = default;
  explicit Reservation(ByteBudget& budget) : budget_(&budget) {}
  ~Reservation() { Reset(); }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;

  // Makes the share `n` bytes. Returns false, leaving it as it was, when the
  // budget cannot grant the growth.
  bool Resize(uint64_t n);
  // The same, waiting up to kMemoryWait for the budget to grant the growth:
  // the calling thread sleeps kMemoryWaitStep at a time, so only a worker
  // may wait so, never an I/O thread.
  bool ResizeWaiting(uint64_t n);
  // Makes the share `n` bytes even when that passes the budget's total.
  void Hold(uint64_t n);
  // Gives the whole share back.
  void Reset() { Resize(0); }
  uint64_t size() const { return held_; }

 private:
  ByteBudget* budget_ = nullptr;
  uint64_t held_ = 0;
};

}  // namespace host

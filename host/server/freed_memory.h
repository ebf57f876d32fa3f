// Giving the heap memory that large answers and bodies leave behind back to
// the system. The allocator keeps what a thread frees in that thread's own
// heap (one per worker, as many as it has had threads at once), so a listing
// of a big store folder on each worker in turn would leave every worker's
// heap at that listing's size, long after the listings end. One thread of
// the server gives the free pages of every heap back (malloc_trim) once a
// large request has ended, at most once every kGiveBackInterval: giving back
// holds each heap's allocations for a moment. Freed may be called from any
// thread; the object is made and destroyed by the server alone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace host {

// A request whose answer and body together reach this many bytes asks for
// a give-back when it ends; smaller ones cost nothing.
inline constexpr uint64_t kGiveBackAfterBytes = 1024 * 1024;
// Shortest time between two give-backs; a request that ends meanwhile is
// served by the next one, at the end of the interval.
inline constexpr std::chrono::milliseconds kGiveBackInterval{1000};

class FreedMemory {
 public:
  FreedMemory();
  // Stops the thread; a give-back under way ends first.
  ~FreedMemory();
  FreedMemory(const FreedMemory&) = delete;
  FreedMemory& operator=(const FreedMemory&) = delete;

  // Notes that a request whose answer and body held `bytes` has ended and
  // its memory is free: from kGiveBackAfterBytes on, asks for a give-back.
  void Freed(uint64_t bytes);
  // The give-backs done so far.
  uint64_t give_backs() const;

 private:
  void Run();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool asked_ = false;
  bool stopping_ = false;
  uint64_t give_backs_ = 0;
  std::thread thread_;
};

}  // namespace host

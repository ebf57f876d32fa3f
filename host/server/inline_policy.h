// Which requests the extension serves on the I/O thread that read them.
//
// Handing a request to a worker thread and its answer back costs two thread
// wake-ups, more than a short extension call itself. So an action whose
// recent calls were all short runs on the I/O thread, at once; the other
// connections of that thread wait meanwhile, each time for at most about
// one such call. An action goes back to the workers with its first call that
// took longer than the limit, and comes back only after a run of short
// calls there: a call that waits on a database, a big folder or a slow disk
// soon stops holding an I/O thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "host/server/actions.h"

namespace host {

class InlinePolicy {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // An action runs on the I/O thread once `after` calls in a row took at
  // most `limit` each. `limit` zero: every call runs on a worker.
  InlinePolicy(std::chrono::microseconds limit, uint32_t after) : limit_(limit), after_(after) {}

  // True when the next call of `action` (a label of ActionLabel) may run
  // on the I/O thread.
  bool OnIoThread(size_t action) const {
    return limit_.count() > 0 && short_calls_[action].value.load(std::memory_order_relaxed) >= after_;
  }

  // Records that a call of `action` took `took`, on whichever thread.
  void Ran(size_t action, Duration took) {
    auto& count = short_calls_[action].value;
    uint32_t now = count.load(std::memory_order_relaxed);
    if (took > limit_) {
      if (now != 0) count.store(0, std::memory_order_relaxed);
    } else if (now < after_) {
      count.fetch_add(1, std::memory_order_relaxed);
    }
  }

 private:
  struct alignas(64) Count {
    std::atomic<uint32_t> value{0};
  };
  const std::chrono::microseconds limit_;
  const uint32_t after_;
  std::array<Count, kActionLabels> short_calls_{};
};

}  // namespace host

// The host's counters for the admin listener's /metrics, in one process-wide
// registry. Every counting call may come from any thread and takes no lock:
// each thread counts into a part of its own (its first count takes a lock
// once, to find the part), so threads never write the same cache line, and
// reading sums the parts. Exposition reads the counters while they move, so
// one scrape may see a request counted in one figure and not yet in another.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/server/actions.h"

namespace host {

class Metrics {
 public:
  // Keeps a gauge one higher while it lives.
  class [[nodiscard]] Tracked {
   public:
    // A null gauge counts nothing.
    explicit Tracked(std::atomic<int64_t>* gauge) : gauge_(gauge) {
      if (gauge_) gauge_->fetch_add(1, std::memory_order_relaxed);
    }
    ~Tracked() { End(); }
    Tracked(const Tracked&) = delete;
    Tracked& operator=(const Tracked&) = delete;
    // Lowers the gauge now rather than at the end of the scope.
    void End() {
      if (gauge_) gauge_->fetch_sub(1, std::memory_order_relaxed);
      gauge_ = nullptr;
    }

   private:
    std::atomic<int64_t>* gauge_;
  };

  // Counts one answered request: `action` is the ActionLabel of its path
  // under the mount prefix, `took` the time from its complete header to its
  // last byte.
  void Answered(size_t action, int status, uint64_t body_bytes_in, uint64_t body_bytes_out,
                std::chrono::steady_clock::duration took);

  // For the status page: the count of each refusal kind by its name, the
  // answers with `status` over every action.
  std::vector<std::pair<std::string_view, uint64_t>> RefusalCounts() const;
  uint64_t AnswersWithStatus(int status) const;

  // The gauges: an open connection, a request between its header and its
  // answer, a request waiting for a free worker. A gauge raised on one
  // thread may be lowered on another: only the sum of the parts counts.
  Tracked TrackConnection() { return Tracked(&ThisThread().connections); }
  Tracked TrackRequest() { return Tracked(&ThisThread().in_progress); }
  Tracked TrackWaiting() { return Tracked(&ThisThread().waiting); }
  // A TLS connection whose sending the kernel's TLS does, when `on`.
  Tracked TrackKernelTls(bool on) { return Tracked(on ? &ThisThread().kernel_tls : nullptr); }

  // Counts one give-back of the heaps' free memory to the system.
  void GaveBackMemory() { give_backs_.fetch_add(1, std::memory_order_relaxed); }

  // Returns every figure in the Prometheus text format, version 0.0.4.
  std::string Exposition() const;

  // Upper bounds of the latency histogram's buckets, in seconds.
  static constexpr std::array<double, 13> kBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                      0.25,  0.5,    1,     2.5,  5,     10};

 private:
  // One registry per process (ProcessMetrics): a thread finds its part once.
  Metrics() = default;
  friend Metrics& ProcessMetrics();

  static constexpr int kStatuses = 600;                   // status codes below this are counted apart

  struct Latency {
    std::array<std::atomic<uint64_t>, kBuckets.size() + 1> buckets{};  // the last: above every bound
    std::atomic<uint64_t> nanoseconds{0};
  };
  // One thread's counts. A part outlives its thread: the next thread to
  // start takes it over, counts and all, so parts are as many as threads
  // that ever ran at once.
  struct alignas(64) Part {
    std::array<std::array<std::atomic<uint64_t>, kStatuses>, kActionLabels> requests{};
    std::array<Latency, kActionLabels> latency{};
    std::atomic<uint64_t> bytes_in{0};
    std::atomic<uint64_t> bytes_out{0};
    std::atomic<int64_t> connections{0};
    std::atomic<int64_t> in_progress{0};
    std::atomic<int64_t> waiting{0};
    std::atomic<int64_t> kernel_tls{0};
    bool taken = false;  // under parts_mutex_
  };
  // Holds the calling thread's part, giving it back as the thread ends.
  struct PartHolder {
    Metrics* owner = nullptr;
    Part* part = nullptr;
    ~PartHolder();
  };

  // Returns the calling thread's part.
  Part& ThisThread();
  // Returns the sum of `field` over every part.
  template <class Field>
  uint64_t Sum(Field field) const;

  mutable std::mutex parts_mutex_;
  std::vector<std::unique_ptr<Part>> parts_;
  std::atomic<uint64_t> give_backs_{0};
};

// Returns the process's registry.
Metrics& ProcessMetrics();

// Append one family's HELP and TYPE lines, and one sample, in the
// Prometheus text format; for the rooms that add figures of their own.
void AppendMetricFamily(std::string& out, const char* name, const char* type, const char* help);
void AppendMetricSample(std::string& out, const std::string& name_and_labels, double value);

}  // namespace host

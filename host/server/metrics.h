// The host's counters for the admin listener's /metrics, in one process-wide
// registry. Every counting call may come from any thread and takes no lock:
// each counter is a relaxed atomic, so counting costs the request path one
// atomic add per figure. Exposition reads the counters while they move, so
// one scrape may see a request counted in one figure and not yet in another.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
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

  // Counts one answered request: `path` is the request path under the mount
  // prefix, `took` the time from its complete header to its last byte.
  void Answered(std::string_view path, int status, uint64_t body_bytes_in, uint64_t body_bytes_out,
                std::chrono::steady_clock::duration took);

  // For the status page: the count of each refusal kind by its name, the
  // answers with `status` over every action.
  std::vector<std::pair<std::string_view, uint64_t>> RefusalCounts() const;
  uint64_t AnswersWithStatus(int status) const;

  // The gauges: an open connection, a request between its header and its
  // answer, a request waiting for a free worker.
  Tracked TrackConnection() { return Tracked(&connections_.value); }
  Tracked TrackRequest() { return Tracked(&in_progress_.value); }
  Tracked TrackWaiting() { return Tracked(&waiting_.value); }
  // A TLS connection whose sending the kernel's TLS does, when `on`.
  Tracked TrackKernelTls(bool on) { return Tracked(on ? &kernel_tls_.value : nullptr); }

  // Counts one give-back of the heaps' free memory to the system.
  void GaveBackMemory() { give_backs_.fetch_add(1, std::memory_order_relaxed); }

  // Returns every figure in the Prometheus text format, version 0.0.4.
  std::string Exposition() const;

  // Upper bounds of the latency histogram's buckets, in seconds.
  static constexpr std::array<double, 13> kBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                      0.25,  0.5,    1,     2.5,  5,     10};

 private:
  static constexpr int kStatuses = 600;                   // status codes below this are counted apart

  struct alignas(64) Gauge {
    std::atomic<int64_t> value{0};
  };
  struct Latency {
    std::array<std::atomic<uint64_t>, kBuckets.size() + 1> buckets{};  // the last: above every bound
    std::atomic<uint64_t> nanoseconds{0};
  };

  std::array<std::array<std::atomic<uint64_t>, kStatuses>, kActionLabels> requests_{};
  std::array<Latency, kActionLabels> latency_{};
  std::atomic<uint64_t> bytes_in_{0};
  std::atomic<uint64_t> bytes_out_{0};
  std::atomic<uint64_t> give_backs_{0};
  Gauge connections_;
  Gauge in_progress_;
  Gauge waiting_;
  Gauge kernel_tls_;
};

// Returns the process's registry.
Metrics& ProcessMetrics();

// Append one family's HELP and TYPE lines, and one sample, in the
// Prometheus text format; for the rooms that add figures of their own.
void AppendMetricFamily(std::string& out, const char* name, const char* type, const char* help);
void AppendMetricSample(std::string& out, const std::string& name_and_labels, double value);

}  // namespace host

// The admin side's own counters for /metrics: the failed login checks it
// reads off the answers and the scans of the status page. One process-wide
// registry; every call may come from any thread and takes no lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace host {

class AdminMetrics {
 public:
  // Counts one manual request (/listamanuais, /lermanuais) answered 200
  // with an empty body: its login check failed.
  void LoginCheckFailed() { login_checks_failed_.fetch_add(1, std::memory_order_relaxed); }
  // Counts one scan of the status page's store folders and how long it took;
  // `failed`: a folder or the settings file could not be read.
  void Scanned(bool failed, std::chrono::steady_clock::duration took);

  uint64_t LoginChecksFailed() const { return login_checks_failed_.load(std::memory_order_relaxed); }

  // Returns these figures in the Prometheus text format, version 0.0.4.
  std::string Exposition() const;

 private:
  std::atomic<uint64_t> login_checks_failed_{0};
  std::atomic<uint64_t> scans_{0};
  std::atomic<uint64_t> scan_failures_{0};
  std::atomic<uint64_t> last_scan_nanoseconds_{0};
};

// Returns the process's registry.
AdminMetrics& ProcessAdminMetrics();

}  // namespace host

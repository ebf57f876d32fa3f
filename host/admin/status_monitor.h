// The status page's figures, kept apart from the request path: a thread of
// its own (vok-status) scans the store folders every kStatusScanInterval
// and samples the refusal counters, and the admin listener's thread renders
// the last scan with today's counts when / or /status.json is asked for.
// A request for the page never scans. Start and Stop are called from the
// controlling thread; Html, Json and View from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/admin/admin_listener.h"
#include "host/admin/status_page.h"
#include "host/admin/status_scan.h"

namespace host {

// How old the scan's figures may get: the scan is repeated this often (and
// the page refreshes itself as often).
constexpr std::chrono::seconds kStatusScanInterval{15};
// The window of the refusal figures.
constexpr std::chrono::minutes kRefusalWindow{60};

// The refusal counters sampled over time, for their rise over the last
// kRefusalWindow. Not locked: its owner locks it.
class RefusalHistory {
 public:
  using Figures = std::vector<std::pair<std::string, uint64_t>>;

  // Keeps `figures`, counted at `at` (no earlier than the last sample's),
  // and drops the samples that no window ending later needs.
  void Add(std::chrono::steady_clock::time_point at, Figures figures);

  // Returns `current`, counted at `now`, less the newest sample at least a
  // window old (or the oldest, while none is; a kind without a sample from
  // zero), and sets `covered` to the time since that sample, at most the
  // window. Samples are a scan interval apart, so "the last hour" is that
  // to an interval.
  Figures Since(std::chrono::steady_clock::time_point now, const Figures& current,
                std::chrono::seconds& covered) const;

 private:
  struct Sample {
    std::chrono::steady_clock::time_point at;
    Figures figures;
  };
  std::deque<Sample> samples_;  // oldest first
};

class StatusMonitor : public StatusPages {
 public:
  // `drive_root` and `settings` are the scan's, as ConfigureStoreScan takes
  // them (set here, before the thread starts). `not_ready` is the readiness
  // check of /readyz; it is called on the admin listener's thread. The
  // stores of the settings file are named to `activity`, whose counts the
  // page shows, here and again by each scan that read the file.
  StatusMonitor(const std::string& drive_root, const std::string& settings, std::function<std::string()> not_ready,
                std::chrono::steady_clock::duration interval = kStatusScanInterval,
                StoreActivity& activity = ProcessStoreActivity());
  ~StatusMonitor();
  StatusMonitor(const StatusMonitor&) = delete;
  StatusMonitor& operator=(const StatusMonitor&) = delete;

  // Sets the addresses the page shows; before Start.
  void SetAddresses(std::string listen, std::string admin);

  // Starts the thread, whose first scan begins at once.
  void Start();
  // Ends the thread; a scan under way stops at its next 256 entries. Safe
  // to call twice.
  void Stop();

  // Returns what the page shows now: the last scan (none before the first
  // one ended), today's counts, the refusals of the last hour.
  StatusView View() const;
  std::string Html() const override { return StatusHtml(View()); }
  std::string Json() const override { return StatusJson(View()); }

 private:
  static RefusalHistory::Figures Figures();
  void Run();

  const std::function<std::string()> not_ready_;
  const std::chrono::steady_clock::duration interval_;
  StoreActivity& activity_;
  const std::chrono::system_clock::time_point started_ = std::chrono::system_clock::now();
  std::string listen_;
  std::string admin_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::atomic<bool> cancel_{false};  // stops a scan under way
  std::shared_ptr<const ScanResult> latest_;
  RefusalHistory refusals_;
  std::thread thread_;
};

}  // namespace host

/*
 * Keeps the admin counters as separate atomics, which Scanned updates and Exposition turns into
 * text at each scrape, both through the one registry ProcessAdminMetrics returns.
 */
#include "host/admin/admin_metrics.h"

#include "host/server/metrics.h"

namespace host {
namespace {

// Enough because no other data is published through these counters; a scrape may see a scan
// counted before its failure is.
constexpr auto kRelaxed = std::memory_order_relaxed;

}  // namespace

// A failed scan counts in both totals, and its duration replaces the last one too.
void AdminMetrics::Scanned(bool failed, std::chrono::steady_clock::duration took) {
  scans_.fetch_add(1, kRelaxed);
  if (failed) scan_failures_.fetch_add(1, kRelaxed);
  last_scan_nanoseconds_.store(
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()), kRelaxed);
}

std::string AdminMetrics::Exposition() const {
  std::string out;
  AppendMetricFamily(out, "vok_login_checks_failed_total", "counter",
                     "Manual requests answered with an empty body: the login check failed.");
  AppendMetricSample(out, "vok_login_checks_failed_total", static_cast<double>(login_checks_failed_.load(kRelaxed)));
  AppendMetricFamily(out, "vok_status_scans_total", "counter", "Scans of the store folders for the status page.");
  AppendMetricSample(out, "vok_status_scans_total", static_cast<double>(scans_.load(kRelaxed)));
  AppendMetricFamily(out, "vok_status_scan_failures_total", "counter",
                     "Scans that could not read the settings file or a store folder.");
  AppendMetricSample(out, "vok_status_scan_failures_total", static_cast<double>(scan_failures_.load(kRelaxed)));
  AppendMetricFamily(out, "vok_status_scan_duration_seconds", "gauge",
                     "How long the last scan of the store folders took.");
  // Stored as whole nanoseconds and given in seconds: 250,000,000 becomes 0.25. It is 0 until the
  // first scan ends.
  AppendMetricSample(out, "vok_status_scan_duration_seconds",
                     static_cast<double>(last_scan_nanoseconds_.load(kRelaxed)) / 1e9);
  return out;
}

AdminMetrics& ProcessAdminMetrics() {
  // Built on the first call, which the language makes thread-safe.
  static AdminMetrics metrics;
  return metrics;
}

}  // namespace host

// The status page of the admin listener (/) and its data as JSON
// (/status.json): per store the batches pending, confirmed and imported
// from the last scan of the store folders, today's uploads, confirmations
// and errors from the host's own counts and the times of the last ones; a
// plot of batch files per hour over the last 24 hours, per store and in
// all, drawn as inline SVG; the refusals of the last hour; the server's
// version, uptime, addresses and readiness.
//
// The page is one UTF-8 document with nothing from outside (no script, no
// style sheet or font to fetch) that reloads itself. Text from the settings
// file, the disk or the wire is HTML-escaped, a control character in it
// shown as its byte (status_text.h). Pure functions, any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/admin/status_activity.h"
#include "host/admin/status_scan.h"

namespace host {

struct StatusView {
  std::string version;
  std::chrono::system_clock::time_point now;
  std::chrono::system_clock::time_point started;
  std::string listen;     // the public address, "HOST:PORT"
  std::string admin;      // the admin address
  std::string not_ready;  // why /readyz answers 503; empty when ready
  std::shared_ptr<const ScanResult> scan;  // null until the first scan ended
  std::vector<StoreActivity::Row> activity;
  StoreActivity::Counts all;
  // Refusals by kind over `refusal_window` (the last hour, or less since the start).
  std::vector<std::pair<std::string, uint64_t>> refusals;
  std::chrono::seconds refusal_window{0};
  std::chrono::seconds refresh{15};
};

// Returns the page.
std::string StatusHtml(const StatusView& view);

// Returns the same figures as one JSON object.
std::string StatusJson(const StatusView& view);

}  // namespace host

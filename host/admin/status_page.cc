/*
 * Turns one StatusView snapshot into an HTML page or a JSON object. Both outputs begin with the
 * same join of scanned stores and activity rows and the same sums over the scan, so their figures
 * agree for a given view. The HTML path then builds one string from small cell, row and plot
 * helpers, while the JSON path fills an object tree and serializes it at the end. The view must
 * stay alive and unchanged during a call, because the joined lines point into its scan. A view
 * without a scan is valid input, and each output handles it separately.
 */
#include "host/admin/status_page.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>

#include <boost/json.hpp>

#include "host/admin/status_text.h"
#include "platform/resolve.h"

namespace host {

namespace {

using Clock = std::chrono::system_clock;
namespace json = boost::json;

// One store as the page shows it: its scan, joined with its counts by code
// whatever the letter case. A store the devices name but the settings file
// does not has counts alone.
struct StoreLine {
  // Points into the ScanResult that the view holds, so a line must not outlive the view. Null
  // means the line came from an activity row alone, and the scan's fields must not be read.
  const StoreFolderScan* scan = nullptr;
  // Stays at its initial values when no activity row matches the scanned store.
  StoreActivity::Counts counts;
  std::string store;
};

// Scanned stores come first, in scan order, and activity rows without a match follow in their own
// order. The search is linear for each row and works out the case key of each scanned line it
// passes.
std::vector<StoreLine> StoreLines(const StatusView& view) {
  std::vector<StoreLine> lines;
  if (view.scan) {
    for (const StoreFolderScan& scan : view.scan->stores) lines.push_back(StoreLine{&scan, {}, scan.store});
  }
  for (const StoreActivity::Row& row : view.activity) {
    const std::optional<std::string> key = platform::CaseKey(row.store);
    auto same = std::find_if(lines.begin(), lines.end(), [&](const StoreLine& line) {
      // Lines without a scan are skipped, so two unmatched activity rows are never merged with
      // each other. A row whose code yields no key matches nothing and gets a line of its own.
      return line.scan && key && platform::CaseKey(line.store) == key;
    });
    if (same != lines.end()) {
      // Only the counts are taken over; the line keeps the store code as the scan spells it.
      same->counts = row.counts;
    } else {
      lines.push_back(StoreLine{nullptr, row.counts, row.store});
    }
  }
  return lines;
}

// Formats in the host's local time zone. localtime_r fills the caller's own struct, so concurrent
// renderings don't overwrite each other's result. A text that does not fit the 64 bytes makes
// strftime return 0, and the result is then empty.
std::string LocalTime(Clock::time_point at, const char* format) {
  std::time_t t = Clock::to_time_t(at);
  std::tm local{};
  localtime_r(&t, &local);
  char text[64];
  size_t n = std::strftime(text, sizeof text, format, &local);
  return std::string(text, n);
}

std::string IsoTime(Clock::time_point at) {
  // The offset as +01:00, not +0100.
  std::string offset = LocalTime(at, "%z");
  // The offset "+0100" is split after three characters into "+01" and "00" and joined with a
  // colon. The min keeps the second substr within the string, since a start position past its end
  // would throw.
  return LocalTime(at, "%Y-%m-%dT%H:%M:%S") + offset.substr(0, 3) + ":" + offset.substr(std::min<size_t>(3, offset.size()));
}

// A default-constructed time point, the clock's epoch, stands for "has not happened".
bool Never(Clock::time_point at) { return at == Clock::time_point{}; }

// Shows the largest fitting unit and the one below it, and cuts off the rest without rounding. For
// 90061 s, 90061 / 86400 gives 1 day and the remaining 3661 / 3600 gives 1 hour: "1 d 1 h".
std::string Duration(std::chrono::seconds d) {
  long long s = d.count();
  char text[64];
  if (s >= 86400) {
    std::snprintf(text, sizeof text, "%lld d %lld h", s / 86400, s % 86400 / 3600);
  } else if (s >= 3600) {
    std::snprintf(text, sizeof text, "%lld h %lld min", s / 3600, s % 3600 / 60);
  } else if (s >= 60) {
    std::snprintf(text, sizeof text, "%lld min %lld s", s / 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld s", s);
  }
  return text;
}

// ---------------------------------------------------------------------------
// The page.

constexpr char kStyle[] =
    "body{font-family:sans-serif;margin:1.5em;color:#222;background:#fafafa}"
    "h1{font-size:1.4em;margin:0 0 .3em}h2{font-size:1.1em;margin:1.4em 0 .4em}"
    ".ready{color:#fff;background:#2a7d2a;padding:.1em .5em;border-radius:.3em}"
    ".notready{color:#fff;background:#b32d2d;padding:.1em .5em;border-radius:.3em}"
    "table{border-collapse:collapse;background:#fff}"
    "th,td{border:1px solid #ccc;padding:.25em .6em;text-align:left;vertical-align:middle}"
    "td.n{text-align:right;font-variant-numeric:tabular-nums}"
    ".error{color:#b32d2d}.note{color:#777}"
    "dl{display:grid;grid-template-columns:max-content auto;gap:.15em 1em;margin:0}dt{color:#555}"
    "svg .bar{fill:#3b73b9}svg .axis{stroke:#999}svg text{font-size:10px;fill:#555}"
    ".ctl{font:.85em monospace;color:#b32d2d;border:1px solid #e0a0a0;border-radius:.2em;padding:0 .1em;margin:0 .05em}";

// Inserts `text` as it stands, because some callers pass markup of their own. Text from outside
// must be escaped before it gets here.
std::string Cell(const char* field, const std::string& text, bool number = true) {
  return std::string("<td") + (number ? " class=\"n\"" : "") + " data-field=\"" + field + "\">" + text + "</td>";
}

std::string Number(uint64_t n) { return std::to_string(n); }

std::string TimeCell(const char* field, Clock::time_point at) {
  return Cell(field, Never(at) ? "<span class=\"note\">none</span>" : HtmlEscape(LocalTime(at, "%H:%M:%S")), false);
}

// A bar per hour, the oldest on the left, scaled to the busiest hour.
std::string Plot(const Hours& hours, Clock::time_point first_hour, const std::string& store, int width,
                 int height) {
  const int bottom = height - 14;  // room for the hour labels
  const bool counted = height >= 100;  // a tall plot writes each bar's count above it
  // The room above the tallest bar: 14 pixels where its count is written, 2 where nothing is.
  const int top = counted ? 14 : 2;
  const double bar = static_cast<double>(width) / kPlotHours;
  // At least 1, so that hours without a single batch give bars of height zero instead of a
  // division by zero.
  uint64_t most = std::max<uint64_t>(1, *std::max_element(hours.begin(), hours.end()));
  std::string svg = "<svg class=\"plot\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) +
                    "\" height=\"" + std::to_string(height) + "\" viewBox=\"0 0 " + std::to_string(width) + " " +
                    std::to_string(height) + "\" role=\"img\" data-store=\"" + HtmlAttribute(store) + "\">";
  svg += "<title>batches per hour, last 24 hours: " + HtmlAttribute(store) + " (busiest hour " + Number(most) +
         ")</title>";
  char number[64];
  for (int h = 0; h < kPlotHours; ++h) {
    uint64_t n = hours[static_cast<size_t>(h)];
    Clock::time_point start = first_hour + std::chrono::hours(h);
    // The busiest hour fills the space from bottom to top. At height 160 that is 146 - 14 = 132
    // pixels, so 5 batches against a busiest hour of 10 give a bar of 66.
    double bar_height = static_cast<double>(bottom - top) * static_cast<double>(n) / static_cast<double>(most);
    // SVG's y grows downwards, so the upper edge is bottom less the bar's height: 146 - 66 = 80 in
    // that case. One pixel is left free on each side of the bar, hence the + 1 and the - 2.
    std::snprintf(number, sizeof number, "x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\"", h * bar + 1,
                  bottom - bar_height, bar - 2, bar_height);
    svg += "<rect class=\"bar\" data-hour=\"" + LocalTime(start, "%Y-%m-%dT%H:00") + "\" data-count=\"" +
           Number(n) + "\" " + number + "><title>" + LocalTime(start, "%H:00") + ": " + Number(n) +
           (n == 1 ? " batch" : " batches") + "</title></rect>";
    // Empty hours get no count. The busiest bar starts at y = 14 and its count sits 3 pixels
    // higher, at 11, which still leaves room for the 10-pixel font.
    if (counted && n > 0) {
      std::snprintf(number, sizeof number, "x=\"%.1f\" y=\"%.1f\"", (h + 0.5) * bar, bottom - bar_height - 3);
      svg += std::string("<text class=\"count\" text-anchor=\"middle\" ") + number + ">" + Number(n) + "</text>";
    }
    // A label at each sixth hour only, as the bars are too narrow for one each. It sits in the 14
    // pixels kept free below the axis.
    if (h % 6 == 0) {
      std::snprintf(number, sizeof number, "x=\"%.1f\" y=\"%d\"", h * bar + 1, height - 2);
      svg += std::string("<text ") + number + ">" + LocalTime(start, "%Hh") + "</text>";
    }
  }
  svg += "<line class=\"axis\" x1=\"0\" y1=\"" + std::to_string(bottom) + "\" x2=\"" + std::to_string(width) +
         "\" y2=\"" + std::to_string(bottom) + "\"/></svg>";
  return svg;
}

// Scan figures and activity counts come from different sources: a line without a scan shows a dash
// for the former but still has numbers for the latter.
std::string StoreRow(const StatusView& view, const StoreLine& line) {
  std::string row = "<tr data-store=\"" + HtmlAttribute(line.store) + "\">";
  row += Cell("store", HtmlEscape(line.store), false);
  const StoreFolderScan* scan = line.scan;
  if (scan == nullptr) {
    row += Cell("folder", "<span class=\"note\">not in the settings file</span>", false);
  } else {
    std::string folder = HtmlEscape(scan->folder);
    if (!scan->error.empty()) {
      // The error text may hold bytes that are not UTF-8, so it is made valid before it is
      // escaped; the page is declared as UTF-8.
      folder += "<br><span class=\"error\">" + HtmlEscape(ValidUtf8(scan->error)) + "</span>";
    }
    if (scan->absent) folder += "<br><span class=\"note\">no folder yet</span>";
    row += Cell("folder", folder, false);
  }
  auto scanned = [&](uint64_t n) { return scan ? Number(n) : std::string("<span class=\"note\">-</span>"); };
  // The null check is repeated in the argument because arguments are evaluated before the lambda
  // runs; its own check would come too late for the dereference.
  row += Cell("pending", scanned(scan ? scan->pending : 0));
  row += Cell("confirmed", scanned(scan ? scan->confirmed : 0));
  row += Cell("imported", scanned(scan ? scan->imported : 0));
  row += Cell("uploads", Number(line.counts.uploads));
  row += Cell("confirmations", Number(line.counts.confirmations));
  row += Cell("errors", Number(line.counts.errors));
  row += TimeCell("last-upload", line.counts.last_upload);
  row += TimeCell("last-confirmation", line.counts.last_confirmation);
  // view.scan can be dereferenced here: a line has a scan only if StoreLines took it from
  // view.scan.
  row += "<td>" + (scan ? Plot(scan->hours, view.scan->first_hour, line.store, 192, 40) : std::string()) + "</td>";
  return row + "</tr>\n";
}

struct Totals {
  uint64_t pending = 0, confirmed = 0, imported = 0;
};

// Without a scan the sums are zero, so callers must show separately that nothing has been scanned
// yet.
Totals SumScan(const ScanResult* scan) {
  Totals t;
  if (scan == nullptr) return t;
  for (const StoreFolderScan& s : scan->stores) {
    t.pending += s.pending;
    t.confirmed += s.confirmed;
    t.imported += s.imported;
  }
  return t;
}

// Readable names of the refusal kinds; a kind without one shows its own.
std::string RefusalLabel(const std::string& kind) {
  // The left-hand names must equal the kinds in the view's refusals, including "answers_503" and
  // "login_checks_failed", which StatusMonitor::Figures adds itself. A kind renamed there and not
  // here falls back to its raw name.
  static const std::pair<const char*, const char*> kLabels[] = {
      {"bad_request", "malformed requests (400)"},
      {"payload_too_large", "bodies too large (413)"},
      {"header_too_large", "headers too large (431)"},
      {"connection_limit", "connections refused at the bound"},
      {"memory_budget", "memory budget spent (503)"},
      {"spool_budget", "spool budget spent (503)"},
      {"spool_error", "spool files that could not be written (503)"},
      {"tls_handshake", "failed TLS handshakes"},
      {"answers_503", "answers 503 (all causes)"},
      {"login_checks_failed", "login checks failed (manuals)"},
  };
  for (const auto& [name, label] : kLabels) {
    if (kind == name) return label;
  }
  return kind;
}

}  // namespace

std::string StatusHtml(const StatusView& view) {
  std::vector<StoreLine> lines = StoreLines(view);
  // The view shares ownership of the scan, so this pointer stays valid even if the monitor puts a
  // newer scan in place meanwhile.
  const ScanResult* scan = view.scan.get();
  Totals totals = SumScan(scan);
  std::string page;
  // An estimate that saves reallocations, not a limit; most of a row's size is its plot.
  page.reserve(16384 + lines.size() * 4096);
  page += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">";
  // The browser reloads after this many seconds. StatusMonitor::View raises the value to at least
  // 1, since an interval below a second would be cut to 0 and reload without pause.
  page += "<meta http-equiv=\"refresh\" content=\"" + std::to_string(view.refresh.count()) + "\">";
  // The empty data: icon keeps browsers from requesting /favicon.ico.
  page += "<meta name=\"viewport\" content=\"width=device-width\"><link rel=\"icon\" href=\"data:,\"><title>vok-httpd status</title><style>";
  page += kStyle;
  page += "</style></head><body>\n";

  // The server.
  bool ready = view.not_ready.empty();
  // Each alternative closes the class attribute and also supplies the visible word, so class and
  // text can't disagree.
  page += "<h1>vok-httpd " + HtmlEscape(view.version) + " <span id=\"readiness\" class=\"" +
          (ready ? "ready\">ready" : "notready\">not ready") + "</span></h1>\n<dl>";
  if (!ready) page += "<dt>not ready</dt><dd class=\"error\" id=\"not-ready\">" + HtmlEscape(view.not_ready) + "</dd>";
  page += "<dt>uptime</dt><dd id=\"uptime\">" +
          Duration(std::chrono::duration_cast<std::chrono::seconds>(view.now - view.started)) + "</dd>";
  page += "<dt>listening on</dt><dd id=\"listen\">" + HtmlEscape(view.listen) + "</dd>";
  page += "<dt>admin on</dt><dd id=\"admin\">" + HtmlEscape(view.admin) + "</dd>";
  page += "<dt>page made</dt><dd>" + HtmlEscape(LocalTime(view.now, "%Y-%m-%d %H:%M:%S %Z")) +
          ", again every " + std::to_string(view.refresh.count()) + " s</dd>";
  if (scan == nullptr) {
    page += "<dt>folders</dt><dd class=\"note\" id=\"scan\">not scanned yet</dd>";
  } else {
    page += "<dt>folders scanned</dt><dd id=\"scan\">" + HtmlEscape(LocalTime(scan->at, "%H:%M:%S")) + ", in " +
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(scan->took).count()) + " ms, " +
            Number(scan->entries) + " entries</dd>";
    if (!scan->error.empty()) {
      page += "<dt>scan</dt><dd class=\"error\" id=\"scan-error\">" + HtmlEscape(ValidUtf8(scan->error)) + "</dd>";
    }
    if (!scan->incomplete.empty()) {
      page += "<dt>scan</dt><dd class=\"error\" id=\"scan-incomplete\">incomplete: " + HtmlEscape(scan->incomplete) + "</dd>";
    }
    if (scan->stores_left_out > 0) {
      page += "<dt>stores</dt><dd class=\"error\">" + Number(scan->stores_left_out) + " further stores not shown</dd>";
    }
  }
  page += "</dl>\n";

  // All stores, then each.
  page += "<h2>All stores</h2>\n<table id=\"all\"><tr><th>pending</th><th>confirmed</th><th>imported</th>"
          "<th>uploads today</th><th>confirmations today</th><th>errors today</th><th>last upload</th>"
          "<th>last confirmation</th></tr>\n<tr data-store=\"\">";
  // The first three figures are summed from the scan, the others come ready-made in view.all. They
  // are not added up from the store lines.
  page += Cell("pending", Number(totals.pending)) + Cell("confirmed", Number(totals.confirmed)) +
          Cell("imported", Number(totals.imported)) + Cell("uploads", Number(view.all.uploads)) +
          Cell("confirmations", Number(view.all.confirmations)) + Cell("errors", Number(view.all.errors)) +
          TimeCell("last-upload", view.all.last_upload) + TimeCell("last-confirmation", view.all.last_confirmation);
  page += "</tr></table>\n<p>Batch files by the hour they were uploaded, last 24 hours:</p>\n";
  // Uses the hours the scan keeps for all stores together. At 160 pixels the plot is tall enough
  // for Plot to write counts above the bars.
  if (scan) page += Plot(scan->hours, scan->first_hour, "", 720, 160);
  page += "\n<h2>Stores</h2>\n<table id=\"stores\"><tr><th>store</th><th>folder</th><th>pending</th>"
          "<th>confirmed</th><th>imported</th><th>uploads today</th><th>confirmations today</th>"
          "<th>errors today</th><th>last upload</th><th>last confirmation</th><th>last 24 hours</th></tr>\n";
  for (const StoreLine& line : lines) page += StoreRow(view, line);
  page += "</table>\n";

  // Refusals.
  page += "<h2>Refusals, last " + Duration(view.refusal_window) + "</h2>\n<table id=\"refusals\">";
  // Kinds with a count of zero get a row too, since RefusalHistory::Since returns an entry for
  // each current kind; the rows keep that order.
  for (const auto& [kind, n] : view.refusals) {
    page += "<tr data-kind=\"" + HtmlAttribute(kind) + "\"><td>" + HtmlEscape(RefusalLabel(kind)) + "</td>" +
            Cell("count", Number(n)) + "</tr>";
  }
  page += "</table>\n</body></html>\n";
  return page;
}

std::string StatusJson(const StatusView& view) {
  // A time that never came becomes null, so that readers don't take the epoch for a real event.
  auto time = [](Clock::time_point at) -> json::value {
    if (Never(at)) return nullptr;
    return json::value(IsoTime(at));
  };
  auto hours = [](const Hours& h) {
    json::array a;
    for (uint64_t n : h) a.emplace_back(n);
    return a;
  };
  const ScanResult* scan = view.scan.get();
  json::object out;
  out["version"] = view.version;
  out["now"] = IsoTime(view.now);
  out["started"] = IsoTime(view.started);
  out["uptime_seconds"] = std::chrono::duration_cast<std::chrono::seconds>(view.now - view.started).count();
  out["listen"] = view.listen;
  out["admin"] = view.admin;
  out["ready"] = view.not_ready.empty();
  out["not_ready"] = view.not_ready;
  if (scan) {
    out["scan"] = json::object{
        {"at", IsoTime(scan->at)},
        {"duration_seconds", std::chrono::duration<double>(scan->took).count()},
        {"entries", scan->entries},
        {"error", ValidUtf8(scan->error)},
        {"incomplete", scan->incomplete},
        {"stores_left_out", scan->stores_left_out},
        {"first_hour", IsoTime(scan->first_hour)},
    };
  } else {
    out["scan"] = nullptr;
  }
  json::array stores;
  for (const StoreLine& line : StoreLines(view)) {
    json::object s;
    s["store"] = line.store;
    s["in_settings"] = line.scan != nullptr;
    // The scan's fields are left out entirely for a line without a scan, not set to null or zero;
    // readers must expect them to be missing.
    if (line.scan) {
      s["folder"] = line.scan->folder;
      // Paths on disk may hold any bytes, while JSON text must be UTF-8.
      s["host_path"] = ValidUtf8(line.scan->host_path);
      s["absent"] = line.scan->absent;
      s["error"] = ValidUtf8(line.scan->error);
      s["pending"] = line.scan->pending;
      s["confirmed"] = line.scan->confirmed;
      s["imported"] = line.scan->imported;
      s["hours"] = hours(line.scan->hours);
    }
    s["uploads_today"] = line.counts.uploads;
    s["confirmations_today"] = line.counts.confirmations;
    s["errors_today"] = line.counts.errors;
    s["last_upload"] = time(line.counts.last_upload);
    s["last_confirmation"] = time(line.counts.last_confirmation);
    stores.emplace_back(std::move(s));
  }
  out["stores"] = std::move(stores);
  // These sums are zero before the first scan ends. Only "scan" being null tells that state from
  // folders that are really empty.
  Totals totals = SumScan(scan);
  json::object all{{"pending", totals.pending},
                   {"confirmed", totals.confirmed},
                   {"imported", totals.imported},
                   {"uploads_today", view.all.uploads},
                   {"confirmations_today", view.all.confirmations},
                   {"errors_today", view.all.errors},
                   {"last_upload", time(view.all.last_upload)},
                   {"last_confirmation", time(view.all.last_confirmation)}};
  // Left out, not filled with zeros, until there is a scan.
  if (scan) all["hours"] = hours(scan->hours);
  out["all"] = std::move(all);
  json::object refusals;
  // Keyed by kind, so a kind listed twice would keep only its last count.
  for (const auto& [kind, n] : view.refusals) refusals[kind] = n;
  out["refusals"] = json::object{{"window_seconds", view.refusal_window.count()}, {"counts", std::move(refusals)}};
  return json::serialize(out) + "\n";
}

}  // namespace host

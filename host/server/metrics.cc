#include "host/metrics.h"

#include <cstdio>

#include "host/refusals.h"

namespace host {
namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

void Family(std::string& out, const char* name, const char* type, const char* help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void Sample(std::string& out, const std::string& name_and_labels, double value) {
  char number[64];
  std::snprintf(number, sizeof number, "%.17g", value);
  out += name_and_labels;
  out += ' ';
  out += number;
  out += '\n';
}

std::string Bound(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

}  // namespace

size_t Metrics::Label(std::string_view path) {
  for (size_t i = 0; i < kActions.size(); ++i) {
    if (EqualsIgnoreCase(path, kActions[i])) return i;
  }
  return kActions.size();
}

void Metrics::Answered(std::string_view path, int status, uint64_t body_bytes_in, uint64_t body_bytes_out,
                       std::chrono::steady_clock::duration took) {
  size_t label = Label(path);
  int slot = status > 0 && status < kStatuses ? status : 0;
  requests_[label][static_cast<size_t>(slot)].fetch_add(1, kRelaxed);

  double seconds = std::chrono::duration<double>(took).count();
  size_t bucket = 0;
  while (bucket < kBuckets.size() && seconds > kBuckets[bucket]) ++bucket;
  latency_[label].buckets[bucket].fetch_add(1, kRelaxed);
  latency_[label].nanoseconds.fetch_add(
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()), kRelaxed);

  bytes_in_.fetch_add(body_bytes_in, kRelaxed);
  bytes_out_.fetch_add(body_bytes_out, kRelaxed);
}

void Metrics::Scanned(bool failed, std::chrono::steady_clock::duration took) {
  scans_.fetch_add(1, kRelaxed);
  if (failed) scan_failures_.fetch_add(1, kRelaxed);
  last_scan_nanoseconds_.store(
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()), kRelaxed);
}

std::vector<std::pair<std::string_view, uint64_t>> Metrics::RefusalCounts() const {
  std::vector<std::pair<std::string_view, uint64_t>> counts;
  for (size_t kind = 0; kind < kRefusalKinds.size(); ++kind) {
    counts.emplace_back(kRefusalKinds[kind].name, ProcessRefusals().Total(static_cast<Refusal>(kind)));
  }
  return counts;
}

uint64_t Metrics::AnswersWithStatus(int status) const {
  uint64_t n = 0;
  if (status <= 0 || status >= kStatuses) return n;
  for (const auto& by_status : requests_) n += by_status[static_cast<size_t>(status)].load(kRelaxed);
  return n;
}

std::string Metrics::Exposition() const {
  auto action = [](size_t label) { return label < kActions.size() ? std::string(kActions[label]) : "other"; };
  std::string out;

  Family(out, "vok_http_requests_total", "counter", "Requests answered, by action path and status.");
  for (size_t label = 0; label < kLabels; ++label) {
    for (int status = 0; status < kStatuses; ++status) {
      uint64_t n = requests_[label][static_cast<size_t>(status)].load(kRelaxed);
      if (n == 0) continue;
      std::string code = status == 0 ? "other" : std::to_string(status);
      Sample(out, "vok_http_requests_total{action=\"" + action(label) + "\",status=\"" + code + "\"}",
             static_cast<double>(n));
    }
  }

  Family(out, "vok_http_request_duration_seconds", "histogram",
         "Time from a request's complete header to its answer's last byte, by action path.");
  for (size_t label = 0; label < kLabels; ++label) {
    const Latency& l = latency_[label];
    uint64_t cumulative = 0;
    std::string labels = "{action=\"" + action(label) + "\"";
    for (size_t b = 0; b <= kBuckets.size(); ++b) {
      cumulative += l.buckets[b].load(kRelaxed);
      std::string le = b < kBuckets.size() ? Bound(kBuckets[b]) : "+Inf";
      Sample(out, "vok_http_request_duration_seconds_bucket" + labels + ",le=\"" + le + "\"}",
             static_cast<double>(cumulative));
    }
    Sample(out, "vok_http_request_duration_seconds_sum" + labels + "}",
           static_cast<double>(l.nanoseconds.load(kRelaxed)) / 1e9);
    Sample(out, "vok_http_request_duration_seconds_count" + labels + "}", static_cast<double>(cumulative));
  }

  Family(out, "vok_http_requests_in_progress", "gauge", "Requests between their header and their answer.");
  Sample(out, "vok_http_requests_in_progress", static_cast<double>(in_progress_.value.load(kRelaxed)));
  Family(out, "vok_http_requests_waiting_for_worker", "gauge", "Requests read and waiting for a free worker.");
  Sample(out, "vok_http_requests_waiting_for_worker", static_cast<double>(waiting_.value.load(kRelaxed)));
  Family(out, "vok_http_connections_open", "gauge", "Open client connections.");
  Sample(out, "vok_http_connections_open", static_cast<double>(connections_.value.load(kRelaxed)));
  Family(out, "vok_tls_kernel_connections", "gauge", "Open TLS connections whose sending the kernel's TLS does.");
  Sample(out, "vok_tls_kernel_connections", static_cast<double>(kernel_tls_.value.load(kRelaxed)));

  Family(out, "vok_http_request_body_bytes_total", "counter", "Request body bytes of answered requests.");
  Sample(out, "vok_http_request_body_bytes_total", static_cast<double>(bytes_in_.load(kRelaxed)));
  Family(out, "vok_http_response_body_bytes_total", "counter", "Answer body bytes sent.");
  Sample(out, "vok_http_response_body_bytes_total", static_cast<double>(bytes_out_.load(kRelaxed)));

  Family(out, "vok_http_refusals_total", "counter", "Requests and connections the host refused, by kind.");
  for (size_t kind = 0; kind < kRefusalKinds.size(); ++kind) {
    Sample(out, "vok_http_refusals_total{kind=\"" + std::string(kRefusalKinds[kind].name) + "\"}",
           static_cast<double>(ProcessRefusals().Total(static_cast<Refusal>(kind))));
  }

  Family(out, "vok_login_checks_failed_total", "counter",
         "Manual requests answered with an empty body: the login check failed.");
  Sample(out, "vok_login_checks_failed_total", static_cast<double>(login_checks_failed_.load(kRelaxed)));
  Family(out, "vok_status_scans_total", "counter", "Scans of the store folders for the status page.");
  Sample(out, "vok_status_scans_total", static_cast<double>(scans_.load(kRelaxed)));
  Family(out, "vok_status_scan_failures_total", "counter",
         "Scans that could not read the settings file or a store folder.");
  Sample(out, "vok_status_scan_failures_total", static_cast<double>(scan_failures_.load(kRelaxed)));
  Family(out, "vok_status_scan_duration_seconds", "gauge", "How long the last scan of the store folders took.");
  Sample(out, "vok_status_scan_duration_seconds", static_cast<double>(last_scan_nanoseconds_.load(kRelaxed)) / 1e9);
  return out;
}

Metrics& ProcessMetrics() {
  static Metrics metrics;
  return metrics;
}

}  // namespace host

/*
 * Counts answered requests with their latency and bytes, and writes all metrics in the Prometheus
 * text format. Each thread counts into a Part of its own, which ThisThread finds and PartHolder
 * gives back when the thread ends, so after a thread's first call counting takes no lock. Readers
 * add the parts up through Sum, under parts_mutex_. A part outlives its thread with its counts in
 * place and a later thread counts on from them, so totals lose nothing when threads end.
 */
#include "host/server/metrics.h"

#include <algorithm>
#include <cstdio>

#include "host/server/refusals.h"

namespace host {
namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;


// "%g" drops trailing zeros, so a bound of 0.5 is labelled "0.5", where std::to_string would give
// "0.500000".
std::string Bound(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

}  // namespace

// The texts are written unescaped, so `help` must hold no line break or backslash. The samples of
// the family have to follow directly.
void AppendMetricFamily(std::string& out, const char* name, const char* type, const char* help) {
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

void AppendMetricSample(std::string& out, const std::string& name_and_labels, double value) {
  char number[64];
  // 17 significant digits bring back any double exactly, and "%g" still prints a whole count such
  // as 1500 without a fraction.
  std::snprintf(number, sizeof number, "%.17g", value);
  out += name_and_labels;
  out += ' ';
  out += number;
  out += '\n';
}

// Only `taken` is reset; the counters keep their values for the totals. Taking the mutex here and
// in ThisThread also makes this thread's relaxed stores visible to the part's next owner. A holder
// that never got a part has no owner and nothing to return.
Metrics::PartHolder::~PartHolder() {
  if (owner == nullptr) return;
  std::lock_guard lock(owner->parts_mutex_);
  part->taken = false;
}

Metrics::Part& Metrics::ThisThread() {
  // One registry per process: a thread's part is found once, then kept.
  thread_local PartHolder holder;
  if (holder.part != nullptr) return *holder.part;
  std::lock_guard lock(parts_mutex_);
  for (auto& part : parts_) {
    if (!part->taken) holder.part = part.get();
  }
  // With no free part a new one is added, so there are as many parts as threads that held one at
  // the same time. Each is allocated on its own, so the kept pointer stays good when parts_ grows.
  if (holder.part == nullptr) holder.part = parts_.emplace_back(std::make_unique<Part>()).get();
  holder.part->taken = true;
  holder.owner = this;
  return *holder.part;
}

// `field` picks one counter of a part and must return it by reference, as an atomic cannot be
// copied.
template <class Field>
uint64_t Metrics::Sum(Field field) const {
  std::lock_guard lock(parts_mutex_);
  uint64_t sum = 0;
  // The owners go on counting meanwhile, so the sum is no snapshot across threads. A negative
  // value wraps in the cast, and the sum is still right modulo 2^64: 3 and -1 give 2. The gauges
  // rely on this when they cast back to int64_t.
  for (const auto& part : parts_) sum += static_cast<uint64_t>(field(*part).load(kRelaxed));
  return sum;
}

void Metrics::Answered(size_t label, int status, uint64_t body_bytes_in, uint64_t body_bytes_out,
                       std::chrono::steady_clock::duration took) {
  // Only this thread writes its part: a load and a store, no locked add.
  auto add = [](auto& counter, uint64_t n) { counter.store(counter.load(kRelaxed) + n, kRelaxed); };
  Part& part = ThisThread();
  // A label past the end counts under the last one instead of writing outside the array.
  label = std::min(label, kActionLabels - 1);
  // Slot 0 takes the statuses outside 1 to kStatuses - 1; Exposition shows it as "other".
  int slot = status > 0 && status < kStatuses ? status : 0;
  add(part.requests[label][static_cast<size_t>(slot)], 1);

  double seconds = std::chrono::duration<double>(took).count();
  // Finds the first bound that is not below the time, so a time equal to a bound counts within it,
  // as the "le" label says. With bounds of 0.1 and 0.5, for example, 0.3 s goes to slot 1 and 0.7
  // s to slot 2, the one behind the last bound.
  size_t bucket = 0;
  while (bucket < kBuckets.size() && seconds > kBuckets[bucket]) ++bucket;
  add(part.latency[label].buckets[bucket], 1);
  add(part.latency[label].nanoseconds,
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()));
  add(part.bytes_in, body_bytes_in);
  add(part.bytes_out, body_bytes_out);
}

std::vector<std::pair<std::string_view, uint64_t>> Metrics::RefusalCounts() const {
  std::vector<std::pair<std::string_view, uint64_t>> counts;
  for (size_t kind = 0; kind < kRefusalKinds.size(); ++kind) {
    // The index doubles as the enum value, so kRefusalKinds must list its entries in the order of
    // Refusal.
    counts.emplace_back(kRefusalKinds[kind].name, ProcessRefusals().Total(static_cast<Refusal>(kind)));
  }
  return counts;
}

uint64_t Metrics::AnswersWithStatus(int status) const {
  uint64_t n = 0;
  // 0 is turned away too: its slot holds the odd statuses together, not one status.
  if (status <= 0 || status >= kStatuses) return n;
  for (size_t label = 0; label < kActionLabels; ++label) {
    n += Sum([&](const Part& p) -> const auto& { return p.requests[label][static_cast<size_t>(status)]; });
  }
  return n;
}

std::string Metrics::Exposition() const {
  auto action = [](size_t label) { return label < kActions.size() ? std::string(kActions[label]) : "other"; };
  std::string out;

  AppendMetricFamily(out, "vok_http_requests_total", "counter", "Requests answered, by action path and status.");
  for (size_t label = 0; label < kActionLabels; ++label) {
    for (int status = 0; status < kStatuses; ++status) {
      uint64_t n = Sum([&](const Part& p) -> const auto& { return p.requests[label][static_cast<size_t>(status)]; });
      // Pairs of action and status that never occurred are left out, which keeps the output short.
      if (n == 0) continue;
      std::string code = status == 0 ? "other" : std::to_string(status);
      AppendMetricSample(out, "vok_http_requests_total{action=\"" + action(label) + "\",status=\"" + code + "\"}",
             static_cast<double>(n));
    }
  }

  AppendMetricFamily(out, "vok_http_request_duration_seconds", "histogram",
         "Time from a request's complete header to its answer's last byte, by action path.");
  for (size_t label = 0; label < kActionLabels; ++label) {
    // A part's buckets each hold only their own calls, while the format wants every bucket to
    // include the smaller ones: 2, 3, 1 is written as 2, 5, 6.
    uint64_t cumulative = 0;
    std::string labels = "{action=\"" + action(label) + "\"";
    for (size_t b = 0; b <= kBuckets.size(); ++b) {
      cumulative += Sum([&](const Part& p) -> const auto& { return p.latency[label].buckets[b]; });
      std::string le = b < kBuckets.size() ? Bound(kBuckets[b]) : "+Inf";
      AppendMetricSample(out, "vok_http_request_duration_seconds_bucket" + labels + ",le=\"" + le + "\"}",
             static_cast<double>(cumulative));
    }
    AppendMetricSample(out, "vok_http_request_duration_seconds_sum" + labels + "}",
           static_cast<double>(Sum([&](const Part& p) -> const auto& { return p.latency[label].nanoseconds; })) / 1e9);
    // Reuses the running total instead of summing again, so the count equals the "+Inf" bucket
    // even when requests end while this text is written.
    AppendMetricSample(out, "vok_http_request_duration_seconds_count" + labels + "}", static_cast<double>(cumulative));
  }

  AppendMetricFamily(out, "vok_http_requests_in_progress", "gauge", "Requests between their header and their answer.");
  // The cast to int64_t shows a sum below zero as a small negative number, not as one near 1.8e19;
  // the gauges below do the same.
  AppendMetricSample(out, "vok_http_requests_in_progress", static_cast<double>(static_cast<int64_t>(Sum([](const Part& p) -> const auto& { return p.in_progress; }))));
  AppendMetricFamily(out, "vok_http_requests_waiting_for_worker", "gauge", "Requests read and waiting for a free worker.");
  AppendMetricSample(out, "vok_http_requests_waiting_for_worker", static_cast<double>(static_cast<int64_t>(Sum([](const Part& p) -> const auto& { return p.waiting; }))));
  AppendMetricFamily(out, "vok_http_connections_open", "gauge", "Open client connections.");
  AppendMetricSample(out, "vok_http_connections_open", static_cast<double>(static_cast<int64_t>(Sum([](const Part& p) -> const auto& { return p.connections; }))));
  AppendMetricFamily(out, "vok_tls_kernel_connections", "gauge", "Open TLS connections whose sending the kernel's TLS does.");
  AppendMetricSample(out, "vok_tls_kernel_connections", static_cast<double>(static_cast<int64_t>(Sum([](const Part& p) -> const auto& { return p.kernel_tls; }))));

  AppendMetricFamily(out, "vok_http_request_body_bytes_total", "counter", "Request body bytes of answered requests.");
  AppendMetricSample(out, "vok_http_request_body_bytes_total", static_cast<double>(Sum([](const Part& p) -> const auto& { return p.bytes_in; })));
  AppendMetricFamily(out, "vok_http_response_body_bytes_total", "counter", "Answer body bytes sent.");
  AppendMetricSample(out, "vok_http_response_body_bytes_total", static_cast<double>(Sum([](const Part& p) -> const auto& { return p.bytes_out; })));
  AppendMetricFamily(out, "vok_memory_give_backs_total", "counter",
                     "Times the heaps' free memory was given back to the system after large requests.");
  // One counter shared by the process, not one in each part, so it is read directly.
  AppendMetricSample(out, "vok_memory_give_backs_total", static_cast<double>(give_backs_.load(kRelaxed)));

  AppendMetricFamily(out, "vok_http_refusals_total", "counter", "Requests and connections the host refused, by kind.");
  for (size_t kind = 0; kind < kRefusalKinds.size(); ++kind) {
    AppendMetricSample(out, "vok_http_refusals_total{kind=\"" + std::string(kRefusalKinds[kind].name) + "\"}",
           static_cast<double>(ProcessRefusals().Total(static_cast<Refusal>(kind))));
  }

  return out;
}

Metrics& ProcessMetrics() {
  // Never destroyed: a thread that ends after the process's statics still
  // gives its part back.
  static Metrics* metrics = new Metrics;
  return *metrics;
}

}  // namespace host

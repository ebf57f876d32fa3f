/*
 * Counts refusals twice, in totals since start and in a ring of 60 minute slots that the last hour
 * is summed from, and writes their access-log lines. A slot packs its minute and count into one
 * atomic, so one exchange changes both together; the log limiter is built on the same slots.
 * Counting comes before the decision to log, so a disabled log or a spent limit leaves the figures
 * whole.
 */
#include "host/server/refusals.h"

#include <functional>

namespace host {
namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// The minute of `now`, in the 32 bits a slot keeps of it.
uint64_t MinuteOf(std::chrono::steady_clock::time_point now) {
  auto minutes = std::chrono::duration_cast<std::chrono::minutes>(now.time_since_epoch()).count();
  return static_cast<uint64_t>(minutes) & 0xffffffffu;
}

// Counts one event in `slot` for `minute`, whose high half names the minute
// it counts and whose low half the count. Returns false, counting nothing,
// when the slot already holds `limit` events of that minute.
bool CountInMinute(std::atomic<uint64_t>& slot, uint64_t minute, uint64_t limit) {
  uint64_t seen = slot.load(kRelaxed);
  for (;;) {
    // A slot of another minute counts as empty, so nothing has to clear it: at minute 125, slot 5
    // still holding minute 65 starts again at 1.
    uint64_t count = seen >> 32 == minute ? seen & 0xffffffffu : 0;
    if (count >= limit) return false;
    uint64_t next = (minute << 32) | (count + 1);
    // A failed exchange reloads seen, so the limit is tested again on what another thread stored.
    if (slot.compare_exchange_weak(seen, next, kRelaxed)) return true;
  }
}

LogRateLimit& HandshakeLogLimit() {
  static LogRateLimit limit(kHandshakeLinesPerAddress, kHandshakeLinesInAll);
  return limit;
}

}  // namespace

const std::array<RefusalKind, kRefusalKindCount> kRefusalKinds = {{
    {"bad_request", 400, "a malformed request or framing, a bad chunk or a chunk line or trailer past --header-limit"},
    {"payload_too_large", 413, "a body longer than --max-body"},
    {"header_too_large", 431, "a request header longer than --header-limit"},
    {"connection_limit", kConnectionRefusedStatus,
     "a connection closed at once at --max-connections or --max-connections-per-address"},
    {"memory_budget", 503,
     "no room in --memory-budget within 2 s for a header, a body, the extension's share of a body, or a TLS "
     "connection's state (closed without an answer), or in --listing-budget for a batch listing"},
    {"spool_budget", 503, "a body that would pass --spool-budget"},
    {"spool_error", 503, "a spool file in --spool-dir that cannot be made or written (a full disk, a missing folder)"},
    {"tls_handshake", 400,
     "a TLS handshake that failed or did not end within --header-timeout-ms (no answer is sent)"},
}};

Refusal RefusalOfStatus(int status) {
  switch (status) {
    case 400: return Refusal::kBadRequest;
    case 413: return Refusal::kPayloadTooLarge;
    case 431: return Refusal::kHeaderTooLarge;
    default: return Refusal::kNone;
  }
}

void RefusalCounts::Count(Refusal kind, Clock::time_point now) {
  if (kind == Refusal::kNone) return;
  size_t k = static_cast<size_t>(kind);
  totals_[k].fetch_add(1, kRelaxed);
  uint64_t minute = MinuteOf(now);
  // The limit stops the count before one more would carry into the minute's half.
  CountInMinute(minutes_[k][minute % kMinutes], minute, UINT32_MAX);
}

uint64_t RefusalCounts::Total(Refusal kind) const { return totals_[static_cast<size_t>(kind)].load(kRelaxed); }

uint64_t RefusalCounts::LastHour(Refusal kind, Clock::time_point now) const {
  uint64_t minute = MinuteOf(now);
  uint64_t sum = 0;
  for (const auto& slot : minutes_[static_cast<size_t>(kind)]) {
    uint64_t value = slot.load(kRelaxed);
    // Stale slots stay in the ring, so age decides: at minute 130 a slot of minute 71 is 59 old
    // and counts, one of minute 70 does not. The mask keeps the difference right across a wrap.
    uint64_t age = (minute - (value >> 32)) & 0xffffffffu;
    if (age < kMinutes) sum += value & 0xffffffffu;
  }
  return sum;
}

RefusalCounts& ProcessRefusals() {
  static RefusalCounts counts;
  return counts;
}

bool LogRateLimit::Allow(std::string_view address, Clock::time_point now) {
  uint64_t minute = MinuteOf(now);
  auto& slot = slots_[std::hash<std::string_view>{}(address) % slots_.size()];
  // The address is tested first, so one past its own limit returns without using up the count
  // shared by all.
  if (!CountInMinute(slot, minute, static_cast<uint64_t>(per_address_))) return false;
  return CountInMinute(all_, minute, static_cast<uint64_t>(in_all_));
}

void CountRefusal(Refusal kind) { ProcessRefusals().Count(kind); }

void RecordRefusal(const AccessLog& log, const std::string& remote_addr, Refusal kind) {
  CountRefusal(kind);
  // kNone has no row in kRefusalKinds, so it must return before KindOf.
  if (!log.enabled() || kind == Refusal::kNone) return;
  AccessRecord record;
  record.remote_addr = remote_addr;
  record.status = KindOf(kind).status;
  log.Write(record);
}

void RecordHandshakeFailure(const AccessLog& log, const std::string& remote_addr, const std::string& reason) {
  CountRefusal(Refusal::kTlsHandshake);
  // Allow uses up a place when it lets a line through, so it is asked only when the log is
  // enabled.
  if (!log.enabled() || !HandshakeLogLimit().Allow(remote_addr)) return;
  AccessRecord record;
  record.remote_addr = remote_addr;
  record.request_line = "TLS handshake failed: " + reason;
  record.status = KindOf(Refusal::kTlsHandshake).status;
  log.Write(record);
}

}  // namespace host

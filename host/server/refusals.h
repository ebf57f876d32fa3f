// The host's own refusals, in one place: each kind with its name in
// /metrics, the status of its access-log line and what it means; how many
// of each there were since start and in the last hour; and their lines in
// the access log. A failed TLS handshake is one of them, logged at most
// kHandshakeLinesPerAddress times a minute per client address. Callable
// from any thread; counting takes no lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/server/access_log.h"

namespace host {

enum class Refusal {
  kBadRequest,
  kPayloadTooLarge,
  kHeaderTooLarge,
  kConnectionLimit,
  kMemoryBudget,
  kSpoolBudget,
  kSpoolError,
  kTlsHandshake,
  kNone  // no refusal: an answer of the host's own that stands for none (a 404)
};

// The count of refusal kinds: every one before kNone.
inline constexpr size_t kRefusalKindCount = static_cast<size_t>(Refusal::kNone);

struct RefusalKind {
  std::string_view name;     // the `kind` label of vok_http_refusals_total
  int status;                // the answer's status, or the access log's when no answer is sent
  std::string_view meaning;  // one line for an operator
};

// The kinds in the order of the enum.
extern const std::array<RefusalKind, kRefusalKindCount> kRefusalKinds;

inline const RefusalKind& KindOf(Refusal kind) { return kRefusalKinds[static_cast<size_t>(kind)]; }

// Returns the refusal an answer of the host's own with `status` stands for
// when the status alone tells (400, 413, 431); kNone otherwise (404, or a
// 503, whose kind its caller names).
Refusal RefusalOfStatus(int status);

// Access-log lines of failed handshakes: at most this many a minute for one
// client address (addresses that share one of kHandshakeLogSlots share its
// count) and kHandshakeLinesInAll a minute in all, so that a flood of
// handshakes cannot fill the log's disk. Every failure is counted all the same.
constexpr int kHandshakeLinesPerAddress = 10;
constexpr int kHandshakeLinesInAll = 600;
constexpr size_t kHandshakeLogSlots = 4096;

// Counts of each kind since start and per minute over the last hour.
class RefusalCounts {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kMinutes = 60;

  // Counts one refusal of `kind`; kNone counts nothing.
  void Count(Refusal kind, Clock::time_point now = Clock::now());
  uint64_t Total(Refusal kind) const;
  // The refusals of `kind` counted in the minute of `now` and the 59 before.
  uint64_t LastHour(Refusal kind, Clock::time_point now = Clock::now()) const;

 private:
  static constexpr size_t kKinds = kRefusalKindCount;
  std::array<std::atomic<uint64_t>, kKinds> totals_{};
  // Each slot: the minute it counts (high 32 bits) and its count (low 32 bits).
  std::array<std::array<std::atomic<uint64_t>, kMinutes>, kKinds> minutes_{};
};

// Returns the process's counts.
RefusalCounts& ProcessRefusals();

// Lets through at most `per_address` events a minute for one address and
// `in_all` a minute across addresses, in a fixed table of `slots` counts.
class LogRateLimit {
 public:
  using Clock = std::chrono::steady_clock;
  LogRateLimit(int per_address, int in_all) : per_address_(per_address), in_all_(in_all) {}

  // Returns true when the event of `address` at `now` may be logged.
  bool Allow(std::string_view address, Clock::time_point now = Clock::now());

 private:
  const int per_address_;
  const int in_all_;
  std::array<std::atomic<uint64_t>, kHandshakeLogSlots> slots_{};
  std::atomic<uint64_t> all_{0};
};

// The access log's status of a connection refused at a bound; the client
// gets no answer, only the close.
constexpr int kConnectionRefusedStatus = 503;

// Counts `kind`; for a refusal logged with its request line.
void CountRefusal(Refusal kind);

// Counts `kind` and logs it for `remote_addr` with no request line and no
// body bytes, at the kind's status.
void RecordRefusal(const AccessLog& log, const std::string& remote_addr, Refusal kind);

// Counts a failed TLS handshake of `remote_addr` and, within the rate
// limits above, logs it with "TLS handshake failed: `reason`" for request line.
void RecordHandshakeFailure(const AccessLog& log, const std::string& remote_addr, const std::string& reason);

}  // namespace host

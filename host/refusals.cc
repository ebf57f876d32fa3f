/*
 * Counts a refusal in the metrics even when the access log is off, then logs just its address and
 * status.
 */
#include "host/refusals.h"

namespace host {

void RecordRefusal(const AccessLog& log, const std::string& remote_addr, Refusal kind) {
  ProcessMetrics().Refused(kind);
  if (!log.enabled()) return;
  AccessRecord record;
  record.remote_addr = remote_addr;
  switch (kind) {
    case Refusal::kBadRequest: record.status = 400; break;
    case Refusal::kPayloadTooLarge: record.status = 413; break;
    case Refusal::kHeaderTooLarge: record.status = 431; break;
    // Any other kind, such as kConnectionLimit, is logged as 503.
    default: record.status = kConnectionRefusedStatus; break;
  }
  log.Write(record);
}

}  // namespace host

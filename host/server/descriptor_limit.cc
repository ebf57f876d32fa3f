#include "host/server/descriptor_limit.h"

#include <sys/resource.h>

#include <algorithm>

namespace host {

uint64_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? UINT32_MAX : static_cast<uint64_t>(limit.rlim_cur);
}

int FitConnections(int wanted, uint64_t limit, int workers) {
  uint64_t reserve = kDescriptorsForProcess + kDescriptorsPerWorker * static_cast<uint64_t>(std::max(workers, 1));
  uint64_t fit = limit > reserve ? (limit - reserve) / 2 : 1;
  return static_cast<int>(std::clamp<uint64_t>(fit, 1, static_cast<uint64_t>(std::max(wanted, 1))));
}

}  // namespace host

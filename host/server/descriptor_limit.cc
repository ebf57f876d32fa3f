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

std::string FitConnectionsToDescriptors(Options& options) {
  // Take every descriptor the system allows, and keep enough of them free of
  // connections for the requests' own files.
  uint64_t descriptors = RaiseDescriptorLimit();
  int fitted = FitConnections(options.max_connections, descriptors, options.workers);
  std::string lowered;
  if (fitted < options.max_connections && options.max_connections != Options{}.max_connections) {
    lowered = "--max-connections lowered from " + std::to_string(options.max_connections) + " to " +
              std::to_string(fitted) + " for a descriptor limit of " + std::to_string(descriptors);
  }
  options.max_connections = std::min(options.max_connections, fitted);
  return lowered;
}

}  // namespace host

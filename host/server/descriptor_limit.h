// The process's descriptor limit and the connection bound that fits it.
// Called once from main before the server starts.
#pragma once

#include <cstdint>
#include <string>

#include "host/common/options.h"

namespace host {

// Descriptors kept free of connections for the requests' file work (settings,
// batch files, folders, the support database, the access log), per worker and
// for the process.
inline constexpr uint64_t kDescriptorsPerWorker = 8;
inline constexpr uint64_t kDescriptorsForProcess = 64;

// Raises the soft descriptor limit to the hard one. Returns the soft limit
// in effect afterwards.
uint64_t RaiseDescriptorLimit();

// Returns the most connections `limit` descriptors allow besides the
// reserve for `workers`, at most `wanted` and at least 1. Each connection
// may hold two descriptors: its socket and its body's spool file.
int FitConnections(int wanted, uint64_t limit, int workers);

// Raises the descriptor limit and lowers `options.max_connections` to what
// it allows. Returns the line that tells of the lowering when the bound was
// asked for (the default simply fits), or empty text.
std::string FitConnectionsToDescriptors(Options& options);

}  // namespace host

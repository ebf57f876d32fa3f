// Unnamed temporary files for bytes the host keeps on disk instead of in
// memory: request bodies and answers a slow client has not taken yet. Any
// thread; each descriptor is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/server/budget.h"

namespace host {

// Where a unit that holds bytes for a while keeps them: in memory up to
// `memory_bound` and within the server's budget, past that in a spool file.
struct KeepLimits {
  ByteBudget* memory;     // bytes buffered across connections
  ByteBudget* spool;      // bytes spooled across connections
  std::string spool_dir;  // folder of the spool files
  uint64_t memory_bound;  // bytes one unit keeps in memory at most
};

// Opens a file in `dir` that has no name and goes away with its descriptor.
// Returns the descriptor, or -1 with `error` naming the call, the folder and
// the system's reason. The first failure of a run of them (of either call
// below) goes to standard error, and so does the first success after it.
int OpenSpoolFile(const std::string& dir, std::string& error);

// Writes `n` bytes at `offset`. Returns false with `error` set when the
// write fails.
bool WriteSpoolAt(int fd, const char* data, size_t n, uint64_t offset, const std::string& dir,
                  std::string& error);

// Reads up to `n` bytes from `offset`. Returns the count, or -1.
long ReadSpoolAt(int fd, char* out, size_t n, uint64_t offset);

}  // namespace host

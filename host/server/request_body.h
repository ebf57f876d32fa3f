// A request body as the host receives it before the request takes a worker:
// up to a bound in memory, the rest (or all of it once the server's memory
// budget is spent) in an unnamed temporary file that goes away with its
// descriptor. Filled by the connection's I/O thread, then read by the worker
// that serves the request; never both at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/server/budget.h"
#include "host/server/spool_file.h"

namespace host {

class RequestBody {
 public:
  // `body_memory`: the part of the memory budget bodies may hold, so that
  // headers and answers still find room.
  RequestBody(const KeepLimits& limits, ByteBudget& body_memory);
  ~RequestBody();
  RequestBody(const RequestBody&) = delete;
  RequestBody& operator=(const RequestBody&) = delete;

  // kNoMemory: the memory budget is spent for now; kOverBudget: the spool
  // budget would be passed.
  enum class Status { kOk, kNoMemory, kOverBudget, kSpoolFailed };

  // Returns an area for the next bytes, of `want` bytes (want > 0) or, with
  // `want` lowered, fewer; or nullptr with `status` set when neither memory
  // nor the spool can take them. `expected`: the length still to come when
  // known, 0 otherwise.
  char* Prepare(size_t& want, uint64_t expected, Status& status);
  // Keeps the first `n` bytes of the area last prepared.
  Status Commit(size_t n);
  // Gives back the memory used only while the body came in.
  void Finish();
  // Moves the bytes kept in memory to the spool, where the rest of the body
  // follows: a body that waits for its client then holds no memory.
  Status Spool();
  // True when the body keeps more than its first bytes in memory, which a
  // wait for the client would hold.
  bool holds_memory() const;

  uint64_t size() const { return memory_.size() + spooled_; }
  // True once the body goes to the spool: an area prepared then is a step
  // whose memory is held only until its Commit.
  bool spooling() const { return fd_ >= 0; }
  // True when no byte of the body went to the spool.
  bool in_memory() const { return spooled_ == 0; }
  // The bytes kept in memory: the body's first bytes.
  std::string_view memory() const { return memory_; }
  // What the body holds of the server's memory budget.
  uint64_t memory_held() const { return memory_share_.size(); }
  // Copies up to `n` bytes from `offset` into `out`. Returns the count, or
  // -1 when the spool cannot be read.
  long Read(uint64_t offset, char* out, size_t n) const;
  // The error text of the last kSpoolFailed.
  const std::string& error() const { return error_; }

 private:
  bool OpenSpool();
  // Appends `n` bytes to the spool.
  Status WriteSpool(const char* data, size_t n);

  KeepLimits limits_;
  std::string memory_;
  Reservation memory_share_;
  Reservation body_share_;
  Reservation spool_share_;
  std::string scratch_;  // the area of bytes on their way to the spool
  bool in_scratch_ = false;
  size_t prepared_ = 0;
  int fd_ = -1;
  uint64_t spooled_ = 0;
  std::string error_;
};

}  // namespace host

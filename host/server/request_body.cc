#include "host/server/request_body.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>


namespace host {
namespace {

constexpr size_t kSpoolStep = 64 * 1024;  // bytes written to the spool at once, at most
// A body's first bytes in memory, taken from the whole budget rather than the
// bodies' share: small requests (a device's batch) pass while large bodies
// hold the share.
constexpr uint64_t kSmallBody = 16 * 1024;

uint64_t BeyondSmall(uint64_t n) { return n > kSmallBody ? n - kSmallBody : 0; }

}  // namespace

RequestBody::RequestBody(const KeepLimits& limits, ByteBudget& body_memory)
    : limits_(limits), memory_share_(*limits.memory), body_share_(body_memory), spool_share_(*limits.spool) {}

RequestBody::~RequestBody() {
  if (fd_ >= 0) ::close(fd_);
}

bool RequestBody::OpenSpool() {
  fd_ = OpenSpoolFile(limits_.spool_dir, error_);
  return fd_ >= 0;
}

char* RequestBody::Prepare(size_t& want, uint64_t expected, Status& status) {
  status = Status::kOk;
  // In memory while the body fits the bound and the server's budget allows;
  // the last area in memory fills it up to the bound.
  if (fd_ < 0 && memory_.size() < limits_.memory_bound) {
    want = std::min<size_t>(want, limits_.memory_bound - memory_.size());
    size_t needed = memory_.size() + want;
    if (needed > memory_.capacity()) {
      // Grow to the whole known length at once, or twofold, within the bound.
      size_t grown = std::max<uint64_t>(needed, std::min<uint64_t>(
          limits_.memory_bound, std::max<uint64_t>(memory_.capacity() * 2, memory_.size() + expected)));
      if (body_share_.Resize(BeyondSmall(grown)) && memory_share_.Resize(grown)) {
        memory_.reserve(grown);
      } else {
        body_share_.Resize(BeyondSmall(memory_.capacity()));
      }
    }
    if (needed <= memory_.capacity()) {
      size_t old = memory_.size();
      memory_.resize(needed);
      memory_share_.Resize(std::max<uint64_t>(memory_share_.size(), memory_.capacity()));
      body_share_.Resize(std::max<uint64_t>(body_share_.size(), BeyondSmall(memory_.capacity())));
      in_scratch_ = false;
      prepared_ = want;
      return memory_.data() + old;
    }
  }
  // The rest goes through a small area of memory to the spool, and so do
  // the bytes in memory: a spooled body holds memory only while bytes pass.
  if (fd_ < 0 && (status = Spool()) != Status::kOk) return nullptr;
  want = std::min(want, kSpoolStep);
  if (scratch_.empty()) {
    if (!body_share_.Resize(kSpoolStep) || !memory_share_.Resize(kSpoolStep)) {
      body_share_.Reset();
      status = Status::kNoMemory;
      return nullptr;
    }
    scratch_.resize(kSpoolStep);
  }
  in_scratch_ = true;
  prepared_ = want;
  return scratch_.data();
}

RequestBody::Status RequestBody::Spool() {
  if (fd_ >= 0) return Status::kOk;
  if (!OpenSpool()) return Status::kSpoolFailed;
  Status status = WriteSpool(memory_.data(), memory_.size());
  if (status != Status::kOk) return status;
  std::string().swap(memory_);
  memory_share_.Reset();
  body_share_.Reset();
  return Status::kOk;
}

bool RequestBody::holds_memory() const { return fd_ < 0 && memory_.size() > kSmallBody; }

RequestBody::Status RequestBody::Commit(size_t n) {
  n = std::min(n, prepared_);
  if (!in_scratch_) {
    memory_.resize(memory_.size() - (prepared_ - n));
    return Status::kOk;
  }
  Status status = WriteSpool(scratch_.data(), n);
  // The area is not kept while the connection waits for more.
  std::string().swap(scratch_);
  memory_share_.Reset();
  body_share_.Reset();
  return status;
}

RequestBody::Status RequestBody::WriteSpool(const char* data, size_t n) {
  if (n == 0) return Status::kOk;
  if (!spool_share_.Resize(spooled_ + n)) return Status::kOverBudget;
  if (!WriteSpoolAt(fd_, data, n, spooled_, limits_.spool_dir, error_)) return Status::kSpoolFailed;
  spooled_ += n;
  return Status::kOk;
}

void RequestBody::Finish() {
  if (fd_ < 0) return;
  std::string().swap(scratch_);
  memory_share_.Reset();
  body_share_.Reset();
}

long RequestBody::Read(uint64_t offset, char* out, size_t n) const {
  if (offset < memory_.size()) {
    n = std::min<uint64_t>(n, memory_.size() - offset);
    std::memcpy(out, memory_.data() + offset, n);
    return static_cast<long>(n);
  }
  uint64_t at = offset - memory_.size();
  if (at >= spooled_) return 0;
  n = std::min<uint64_t>(n, spooled_ - at);
  return ReadSpoolAt(fd_, out, n, at);
}

}  // namespace host

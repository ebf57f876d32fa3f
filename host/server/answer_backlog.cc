#include "host/server/answer_backlog.h"

#include <unistd.h>

#include <algorithm>

#include "host/server/spool_file.h"

namespace host {
namespace {

constexpr size_t kSpoolReadStep = 64 * 1024;  // spooled bytes read back at once

}  // namespace

AnswerBacklog::AnswerBacklog(const KeepLimits& limits)
    : limits_(limits), memory_share_(*limits.memory), spool_share_(*limits.spool) {}

AnswerBacklog::~AnswerBacklog() {
  if (fd_ >= 0) ::close(fd_);
}

bool AnswerBacklog::Append(std::span<const std::string_view> parts) {
  uint64_t n = 0;
  for (std::string_view part : parts) n += part.size();
  if (n == 0) return true;
  // In memory while nothing waits in the spool, within the bound and the budget.
  if (file_end_ == file_head_ && memory_.size() - memory_head_ + n <= limits_.memory_bound) {
    memory_.erase(0, memory_head_);
    memory_head_ = 0;
    size_t needed = std::max<size_t>(memory_.capacity(), memory_.size() + n);
    if (memory_share_.Resize(std::max<uint64_t>(memory_share_.size(), needed))) {
      memory_.reserve(needed);
      for (std::string_view part : parts) memory_.append(part);
      memory_share_.Resize(std::max<uint64_t>(memory_share_.size(), memory_.capacity()));
      return true;
    }
  }
  // Past that, in the spool.
  if (fd_ < 0 && (fd_ = OpenSpoolFile(limits_.spool_dir, error_)) < 0) return false;
  if (!spool_share_.Resize(file_end_ - file_head_ + n)) return false;
  uint64_t end = file_end_;
  for (std::string_view part : parts) {
    if (!WriteSpoolAt(fd_, part.data(), part.size(), end, limits_.spool_dir, error_)) {
      spool_share_.Resize(file_end_ - file_head_);
      return false;
    }
    end += part.size();
  }
  file_end_ = end;
  return true;
}

std::string_view AnswerBacklog::Front(bool& failed) {
  failed = false;
  if (memory_head_ < memory_.size()) return std::string_view(memory_).substr(memory_head_);
  if (scratch_head_ < scratch_.size()) return std::string_view(scratch_).substr(scratch_head_);
  if (file_head_ == file_end_) return {};
  if (scratch_.capacity() < kSpoolReadStep && !memory_share_.Resize(memory_.capacity() + kSpoolReadStep)) {
    // Without memory for a full step, a small one.
    scratch_.resize(std::min<uint64_t>(4096, file_end_ - file_head_));
  } else {
    scratch_.resize(std::min<uint64_t>(kSpoolReadStep, file_end_ - file_head_));
  }
  long got = ReadSpoolAt(fd_, scratch_.data(), scratch_.size(), file_head_);
  if (got <= 0) {
    failed = true;
    scratch_.clear();
    return {};
  }
  scratch_.resize(static_cast<size_t>(got));
  scratch_head_ = 0;
  return scratch_;
}

void AnswerBacklog::Consume(size_t n) {
  if (memory_head_ < memory_.size()) {
    memory_head_ += n;
    if (memory_head_ == memory_.size()) {
      memory_.clear();
      memory_head_ = 0;
    }
    return;
  }
  scratch_head_ += n;
  file_head_ += n;
  if (scratch_head_ >= scratch_.size()) {
    scratch_.clear();
    scratch_head_ = 0;
  }
  if (file_head_ == file_end_) {
    // The spool is drained: it starts over from its first byte.
    file_head_ = file_end_ = 0;
    spool_share_.Reset();
  }
}

void AnswerBacklog::Clear() {
  std::string().swap(memory_);
  std::string().swap(scratch_);
  memory_head_ = scratch_head_ = 0;
  file_head_ = file_end_ = 0;
  memory_share_.Reset();
  spool_share_.Reset();
}

}  // namespace host

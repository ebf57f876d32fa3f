// Answer bytes a client has not taken yet, kept for the I/O thread so that
// the worker that wrote them can go on: the first of them in memory, the
// rest, once the memory bound or the server's budget is reached, in an
// unnamed temporary file. Used by one thread at a time: the worker while it
// runs the request, then the connection's I/O thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "host/server/budget.h"
#include "host/server/spool_file.h"

namespace host {

class AnswerBacklog {
 public:
  explicit AnswerBacklog(const KeepLimits& limits);
  ~AnswerBacklog();
  AnswerBacklog(const AnswerBacklog&) = delete;
  AnswerBacklog& operator=(const AnswerBacklog&) = delete;

  bool empty() const { return size() == 0; }
  uint64_t size() const { return memory_.size() - memory_head_ + (file_end_ - file_head_); }

  // Keeps `n` bytes after those kept before. Returns false, keeping none of
  // them, when neither memory nor the spool can take them.
  bool Append(const char* data, size_t n) { return Append({std::string_view(data, n)}); }
  // Keeps the bytes of `parts`, one after the other, after those kept
  // before, copied straight from where they are: all of them, or none when
  // neither memory nor the spool can take them all.
  bool Append(std::initializer_list<std::string_view> parts) {
    return Append(std::span<const std::string_view>(parts.begin(), parts.size()));
  }
  bool Append(std::span<const std::string_view> parts);

  // Returns the next bytes to send (empty when none, or when the spool
  // cannot be read: then `failed` is set). Valid until Consume.
  std::string_view Front(bool& failed);
  // Drops the first `n` bytes of Front's view.
  void Consume(size_t n);
  // Gives back all memory and spool.
  void Clear();

 private:
  KeepLimits limits_;
  std::string memory_;
  size_t memory_head_ = 0;
  Reservation memory_share_;
  int fd_ = -1;
  uint64_t file_head_ = 0;
  uint64_t file_end_ = 0;
  Reservation spool_share_;
  std::string scratch_;  // spooled bytes on their way to the socket
  size_t scratch_head_ = 0;
  std::string error_;
};

}  // namespace host

// The seam through which the server core tells what it answered, so that a
// room above it (the status page's counts) learns of every answer without
// the core knowing who listens. main connects an observer to the server.
//
// Answered is called by the thread that ran the request (a worker or an I/O
// thread) after the extension returned and before the request's state is
// freed; several threads call it at once. It must not throw, and it should
// cost the request path little: look at the path first.
#pragma once

#include <cstdint>
#include <string_view>

namespace host {

class RequestBody;

// One answered request that was not a HEAD one. The views and the body live
// only for the call.
struct AnsweredRequest {
  std::string_view path;         // the request path under the mount prefix
  const RequestBody& form;       // the request body, in memory or spooled
  int status = 0;
  std::string_view answer_head;  // the answer body's first kAnswerHeadBytes bytes
  uint64_t answer_bytes = 0;     // the answer body's length
};

// The longest answer text an observer is shown.
constexpr size_t kAnswerHeadBytes = 15;  // "Total do Lote: "

class AnswerObserver {
 public:
  virtual ~AnswerObserver() = default;
  virtual void Answered(const AnsweredRequest& request) noexcept = 0;
};

}  // namespace host

// Access log in the combined log format, one line per answered request.
// Write may be called from any thread; each line goes out in one write.
// Reopen may be called from any thread too: each line lands whole in the old
// file or in the new one. A line the file does not take (a full disk) is
// dropped and the request goes on; the first of a run of such lines goes to
// standard error, and so does the first line taken after it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "host/common/failure_report.h"

namespace host {

struct AccessRecord {
  std::string remote_addr;
  std::string request_line;  // "GET /x HTTP/1.1"
  int status = 0;
  uint64_t body_bytes = 0;
  std::string referer;
  std::string user_agent;
};

class AccessLog {
 public:
  AccessLog() = default;
  ~AccessLog();
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  // Opens `path` for appending ("-": standard output). Returns false with
  // `error` set when the file cannot be opened.
  bool Open(const std::string& path, std::string& error);

  bool enabled() const { return fd_ >= 0; }

  // Opens the log's path anew (after logrotate renamed the file) and sends
  // the following lines there. Returns false with `error` set when it
  // cannot be opened; the lines then keep going to the old file. Does
  // nothing for standard output or when the log is off.
  bool Reopen(std::string& error);

  // Appends one line for `record`; does nothing when the log is off.
  void Write(const AccessRecord& record) const;

 private:
  int fd_ = -1;
  bool owned_ = false;
  std::string path_;
  mutable FailureReport failures_;
  mutable std::atomic<bool> torn_{false};  // the file may end in part of a line
};

// Returns the combined-format line for `record` at the current local time,
// ending with "\n". Quotes, backslashes and control bytes in the quoted
// fields are written as \" \\ and \xHH so a field cannot forge a line.
std::string FormatAccessLine(const AccessRecord& record);

}  // namespace host

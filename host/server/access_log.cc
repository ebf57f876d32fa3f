#include "host/server/access_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace host {
namespace {

std::string Escaped(const std::string& text) {
  if (text.empty()) return "-";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

AccessLog::~AccessLog() {
  if (owned_) close(fd_);
}

bool AccessLog::Open(const std::string& path, std::string& error) {
  if (path == "-") {
    fd_ = STDOUT_FILENO;
    path_ = "the access log on standard output";
    return true;
  }
  fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    error = CannotText("open access log", path, errno);
    return false;
  }
  owned_ = true;
  path_ = path;
  return true;
}

bool AccessLog::Reopen(std::string& error) {
  if (!owned_) return true;
  int fresh = open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fresh < 0) {
    error = CannotText("reopen access log", path_, errno);
    return false;
  }
  // dup3 swaps the file behind the same descriptor number at once, so a
  // writer never meets a closed or reused descriptor.
  int swapped = dup3(fresh, fd_, O_CLOEXEC);
  int dup_errno = errno;
  close(fresh);
  if (swapped < 0) {
    error = CannotText("reopen access log", path_, dup_errno);
    return false;
  }
  torn_.store(false, std::memory_order_relaxed);
  return true;
}

void AccessLog::Write(const AccessRecord& record) const {
  if (fd_ < 0) return;
  std::string line = FormatAccessLine(record);
  // A full disk may have taken part of a line: the first line after it
  // starts on a line of its own.
  if (torn_.load(std::memory_order_relaxed)) line.insert(0, 1, '\n');
  // O_APPEND and a single write keep concurrent lines whole; a nearly full
  // disk may take part of one, and the rest is tried at once.
  size_t done = 0;
  ssize_t n = 0;
  while (done < line.size() && (n = write(fd_, line.data() + done, line.size() - done)) > 0) {
    done += static_cast<size_t>(n);
  }
  if (done == line.size()) {
    if (torn_.load(std::memory_order_relaxed)) torn_.store(false, std::memory_order_relaxed);
    failures_.Succeeded(path_);
    return;
  }
  if (done > 0) torn_.store(true, std::memory_order_relaxed);
  failures_.Failed(CannotText("write", path_, n < 0 ? std::strerror(errno) : "nothing written") +
                   "; requests go on and their lines are dropped until it takes them again");
}

std::string FormatAccessLine(const AccessRecord& record) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char when[64];
  std::strftime(when, sizeof when, "%d/%b/%Y:%H:%M:%S %z", &local);
  std::string bytes = record.body_bytes == 0 ? "-" : std::to_string(record.body_bytes);
  return (record.remote_addr.empty() ? "-" : record.remote_addr) + " - - [" + when + "] \"" +
         Escaped(record.request_line) + "\" " + std::to_string(record.status) + " " + bytes +
         " \"" + Escaped(record.referer) + "\" \"" + Escaped(record.user_agent) + "\"\n";
}

}  // namespace host

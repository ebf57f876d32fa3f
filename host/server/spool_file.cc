#include "host/server/spool_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/common/failure_report.h"

namespace host {
namespace {

// The spool's failures on standard error: the first of a run, and the
// first success after it.
FailureReport& SpoolReport() {
  static FailureReport report;
  return report;
}

// The one place the spool reads errno: the text of the call that just
// failed, reported when the spool starts failing.
std::string CallError(const char* call, const std::string& dir) {
  std::string text = CannotText(call, dir, errno);
  SpoolReport().Failed(text + "; further failures of the spool are counted, not reported, until it works again");
  return text;
}

}  // namespace

int OpenSpoolFile(const std::string& dir, std::string& error) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
    // A file system without unnamed files: a named one, removed at once.
    std::string path = dir + "/vok-spool.XXXXXX";
    fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(path.c_str());
  }
  if (fd < 0) error = CallError("open a temporary file in", dir);
  return fd;
}

bool WriteSpoolAt(int fd, const char* data, size_t n, uint64_t offset, const std::string& dir,
                  std::string& error) {
  size_t done = 0;
  while (done < n) {
    ssize_t w = ::pwrite(fd, data + done, n - done, static_cast<off_t>(offset + done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = ENOSPC;
      error = CallError("write a temporary file in", dir);
      return false;
    }
    done += static_cast<size_t>(w);
  }
  SpoolReport().Succeeded(dir);
  return true;
}

long ReadSpoolAt(int fd, char* out, size_t n, uint64_t offset) {
  for (;;) {
    ssize_t r = ::pread(fd, out, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    return static_cast<long>(r);
  }
}

}  // namespace host

// The host's failure texts, "cannot ACTION PATH: REASON", made in one place;
// and a resource that fails again and again (a full disk under the access
// log or the spool), reported on standard error once when it starts failing
// and once when it works again, with the count of failures between, rather
// than once per failure. Callable from any thread; a success costs one
// atomic load.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace host {

// Returns "cannot `action` `path`: `reason`", for instance "cannot open
// access log /var/log/x: Permission denied".
std::string CannotText(std::string_view action, std::string_view path, std::string_view reason);

// The same with the system's text of the error number `error` (an errno
// value its caller took right after the failed call) for reason.
std::string CannotText(std::string_view action, std::string_view path, int error);

class FailureReport {
 public:
  // Counts a failure; the first since the last success prints
  // "vok-httpd: `line`". Returns true when it printed.
  bool Failed(const std::string& line) {
    failures_.fetch_add(1, std::memory_order_relaxed);
    if (failing_.exchange(true, std::memory_order_acq_rel)) return false;
    std::fprintf(stderr, "vok-httpd: %s\n", line.c_str());
    return true;
  }

  // After failures, prints "vok-httpd: `path` written again after N failures".
  void Succeeded(std::string_view path) {
    if (!failing_.load(std::memory_order_relaxed) || !failing_.exchange(false, std::memory_order_acq_rel)) return;
    uint64_t n = failures_.exchange(0, std::memory_order_relaxed);
    std::fprintf(stderr, "vok-httpd: %.*s written again after %llu failures\n", static_cast<int>(path.size()),
                 path.data(), static_cast<unsigned long long>(n));
  }

 private:
  std::atomic<bool> failing_{false};
  std::atomic<uint64_t> failures_{0};
};

}  // namespace host

#include "host/server/shutdown.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <iterator>
#include <memory>
#include <system_error>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace host {
namespace {

// True when the process runs this thread alone.
[[maybe_unused]] bool OnlyThread() {
  std::error_code ec;
  auto tasks = std::filesystem::directory_iterator("/proc/self/task", ec);
  return !ec && std::distance(tasks, std::filesystem::directory_iterator()) == 1;
}

}  // namespace

bool UnloadBefore(Extension& extension, std::chrono::steady_clock::time_point deadline) {
  auto unloaded = std::make_shared<std::promise<void>>();
  std::future<void> done = unloaded->get_future();
  std::thread unload;
  try {
    unload = std::thread([&extension, unloaded] {
      extension.Unload();
      unloaded->set_value();
    });
  } catch (const std::system_error&) {
    // No thread to be had: unloaded here, without the bound.
    extension.Unload();
    return true;
  }
  if (done.wait_until(deadline) != std::future_status::ready) {
    // Ended with the process; the extension stays loaded meanwhile.
    unload.detach();
    return false;
  }
  unload.join();
  return true;
}

void LeaveProcess(int status, bool check_leaks) {
  std::fflush(stdout);
  std::fflush(stderr);
#if defined(__SANITIZE_ADDRESS__)
  // Only with this thread alone: not while an unload may hold the loader's
  // lock, which the check takes, nor beside the database client library's
  // threads, which the check's stopping of the world does not survive.
  if (check_leaks && OnlyThread()) __lsan_do_leak_check();
#else
  (void)check_leaks;
#endif
  _exit(status);
}

}  // namespace host

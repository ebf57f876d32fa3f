// A temporary's writer is known from its name alone, so a sweep needs no
// record beside the files: a process of this host that no longer runs cannot
// finish its write, and after an hour no writer anywhere still does.
#include "platform/temporaries.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <mutex>
#include <unordered_map>

#include "platform/unique_fd.h"
#include "platform/win_error.h"

namespace platform {
namespace {

constexpr std::string_view kSuffix = ".tmp";

// This host's name, reduced to letters, digits, "." and "-" so that "@"
// and the separators of the name stay unambiguous.
const std::string& HostName() {
  // Computed once, so the names this process writes and the comparison in SweepTemporaries use the
  // same text for its whole life.
  static const std::string name = [] {
    // Zero-filled and one byte longer than the length passed below, so the text stays terminated
    // even if gethostname cuts a long name.
    char buffer[HOST_NAME_MAX + 1] = {};
    if (gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0') return std::string("host");
    std::string text(buffer);
    for (char& ch : text) {
      const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                         (ch >= '0' && ch <= '9') || ch == '.' || ch == '-';
      // One character replaces one: "build_01" becomes "build-01".
      if (!plain) ch = '-';
    }
    return text;
  }();
  return name;
}

bool AllDigits(std::string_view text) {
  // Eighteen digits fit a 64-bit long, so std::stol in ParseTemporaryName cannot overflow;
  // refusing empty text means it always finds a number.
  return !text.empty() && text.size() <= 18 &&
         std::all_of(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// A process of this host that still runs (or that we may not signal).
bool ProcessRuns(long pid) {
  // To kill, zero and negative numbers mean process groups, and a number above INT_MAX would
  // change in the cast to pid_t.
  if (pid <= 0 || pid > INT_MAX) return false;
  // Signal 0 delivers nothing and only checks the target. Any error but ESRCH, such as EPERM,
  // counts as running, so the file is kept.
  return kill(static_cast<pid_t>(pid), 0) == 0 || LastErrno() != ESRCH;
}

}  // namespace

std::string TemporaryName(const std::string& host_folder, std::string_view base) {
  // Shared by all threads; fetch_add alone makes each number distinct, and no other data is
  // ordered by it.
  static std::atomic<unsigned long> counter{0};
  const std::string suffix = "@" + HostName() + "-" + std::to_string(getpid()) + "-" +
                             std::to_string(counter.fetch_add(1, std::memory_order_relaxed)) +
                             std::string(kSuffix);
  // Only the base is shortened, as the sweep needs the whole suffix. With NAME_MAX 255, a 30-byte
  // suffix and the leading dot leave 224 bytes; the inner min keeps the subtraction from wrapping.
  const size_t room = NAME_MAX - 1 - std::min<size_t>(suffix.size(), NAME_MAX - 1);
  std::string name = host_folder + "/.";
  name += base.substr(0, std::min(base.size(), room));
  name += suffix;
  return name;
}

// Reads from the right, as the base may hold "@" and the host "-": "web-01-4711-7" gives counter
// 7, pid 4711, host "web-01". `writer` is filled only on success.
bool ParseTemporaryName(std::string_view name, TemporaryWriter& writer) {
  if (!name.starts_with('.') || !name.ends_with(kSuffix)) return false;
  name.remove_suffix(kSuffix.size());
  const size_t at = name.rfind('@');
  if (at == std::string_view::npos) return false;
  std::string_view rest = name.substr(at + 1);  // host-pid-counter
  const size_t counter_dash = rest.rfind('-');
  if (counter_dash == std::string_view::npos || !AllDigits(rest.substr(counter_dash + 1))) {
    return false;
  }
  rest = rest.substr(0, counter_dash);
  const size_t pid_dash = rest.rfind('-');
  if (pid_dash == std::string_view::npos || pid_dash == 0 || !AllDigits(rest.substr(pid_dash + 1))) {
    return false;
  }
  writer.host = std::string(rest.substr(0, pid_dash));
  writer.pid = std::stol(std::string(rest.substr(pid_dash + 1)));
  return true;
}

std::optional<dev_t> SweepTemporaries(const std::string& host_folder, time_t now) {
  UniqueFd fd(open(host_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  const int dir_fd = fd.get();
  struct stat folder_st;
  if (fstat(dir_fd, &folder_st) != 0) return std::nullopt;
  const UniqueDir dir(fdopendir(dir_fd));
  if (!dir) return folder_st.st_dev;
  fd.release();  // the stream owns it now

  const long own_pid = getpid();
  while (const dirent* d = readdir(dir.get())) {
    TemporaryWriter writer;
    if (d->d_name[0] != '.' || !ParseTemporaryName(d->d_name, writer)) continue;
    struct stat st;
    if (fstatat(dir_fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const bool writer_gone =
        writer.host == HostName() && writer.pid != own_pid && !ProcessRuns(writer.pid);
    const bool stale = now - st.st_mtime > kStaleTemporaryAge;
    if (writer_gone || stale) unlinkat(dir_fd, d->d_name, 0);
  }
  return folder_st.st_dev;
}

std::optional<dev_t> SweepTemporariesWhenDue(const std::string& host_folder) {
  // The device rides along with the sweep's time: the writes learn it under
  // the lock they take anyway, without a call of their own.
  struct Swept {
    std::chrono::steady_clock::time_point at;
    std::optional<dev_t> device;
  };
  static std::mutex mutex;
  static std::unordered_map<std::string, Swept> last_sweep;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mutex);
    if (last_sweep.size() >= kSweptFoldersRemembered) last_sweep.clear();
    const auto [it, first] = last_sweep.try_emplace(host_folder, Swept{now, std::nullopt});
    if (!first) {
      if (now - it->second.at < std::chrono::seconds(kTemporarySweepInterval)) {
        return it->second.device;
      }
      it->second.at = now;
    }
  }
  const std::optional<dev_t> device = SweepTemporaries(host_folder, time(nullptr));
  std::lock_guard lock(mutex);
  if (const auto it = last_sweep.find(host_folder); it != last_sweep.end()) it->second.device = device;
  return device;
}

}  // namespace platform

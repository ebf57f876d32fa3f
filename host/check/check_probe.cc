// The probes write only hidden temporaries named as the server names its
// own (platform::TemporaryName), removed before the probe returns; one left
// by a check killed in the middle is swept by the server like any other.
#include "host/check/check_probe.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>
#include <vector>

#include "platform/fs_calls.h"
#include "platform/temporaries.h"
#include "platform/unique_fd.h"
#include "platform/win_error.h"

namespace host {
namespace {

using platform::UniqueFd;

std::string ErrorText(int err) { return std::error_code(err, std::generic_category()).message(); }

// Takes the error of the call that just failed, so use it before any other call can overwrite
// errno; where calls come between, save the number and use the overload above.
std::string ErrorText() { return ErrorText(platform::LastErrno()); }

// The names of the file systems the server meets, by their magic number.
std::string FsTypeName(long magic) {
  static const std::pair<long, const char*> kTypes[] = {
      {0xEF53, "ext4"},         {0x01021994, "tmpfs"},    {0x58465342, "xfs"},   {0x9123683E, "btrfs"},
      {0x6969, "nfs"},          {0x65735546, "fuse"},     {0x794C7630, "overlay"}, {0xFF534D42, "cifs"},
      {0xFE534D42, "smb2"},     {0x2011BAB0, "exfat"},    {0x4D44, "vfat"},      {0x5346544E, "ntfs"},
      {0x0BD00BD0, "lustre"},   {0x47504653, "gpfs"},     {0x00C36400, "ceph"},  {0x2FC12FC1, "zfs"},
  };
  for (const auto& [number, name] : kTypes) {
    if (number == magic) return name;
  }
  // A number not in the table is shown in hex, so 0x1234 gives "type 0x1234". The longest text is
  // 7 characters and 16 hex digits, which fits.
  char text[32];
  std::snprintf(text, sizeof text, "type 0x%lX", magic);
  return text;
}

// Removes the files it was given when it ends.
class Cleanup {
 public:
  ~Cleanup() {
    // Runs on each way out of the probe, and a failed removal is ignored.
    for (const std::string& path : paths_) platform::CurrentFsCalls().Unlink(path.c_str());
  }
  void Add(const std::string& path) { paths_.push_back(path); }
  void Drop(const std::string& path) { std::erase(paths_, path); }

 private:
  // The names that exist on disk now: a name is added once it is made and dropped once it is gone.
  std::vector<std::string> paths_;
};

// Syncs the file `fd` and the folder `folder`; the error text, or empty.
std::string SyncBoth(int fd, const std::string& folder) {
  // The file's sync covers its data, not its entry in the folder; the folder needs its own sync
  // for the new name to survive a crash.
  if (fsync(fd) != 0) return "fsync of a file: " + ErrorText();
  const UniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0 || fsync(dir.get()) != 0) return "fsync of the folder: " + ErrorText();
  return "";
}

// Makes the first named file as the server's write does: an unnamed file
// given its name through /proc, or a hidden named one where there are no
// unnamed files. Returns the descriptor, or -1 with `probe` telling why.
int MakeFirstFile(const std::string& folder, const std::string& name, WriteProbe& probe) {
  UniqueFd unnamed(platform::CurrentFsCalls().OpenUnnamed(folder.c_str(), O_WRONLY | O_CLOEXEC, 0600));
  // Saved at once, because the calls below can change errno.
  const int unnamed_errno = unnamed.get() < 0 ? platform::LastErrno() : 0;
  if (unnamed.get() >= 0) {
    // The entry in /proc, such as /proc/self/fd/7, is a symbolic link to the open file.
    // AT_SYMLINK_FOLLOW makes linkat name the file behind it and not the link itself.
    const std::string proc = "/proc/self/fd/" + std::to_string(unnamed.get());
    if (linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      probe.unnamed_files = true;
      return unnamed.release();
    }
    // Goes on to the named file below; the unnamed one disappears when its descriptor closes.
    probe.unnamed_error = "an unnamed file cannot be given a name: " + ErrorText();
  } else if (unnamed_errno == EOPNOTSUPP || unnamed_errno == EISDIR || unnamed_errno == EINVAL) {
    probe.unnamed_error = "no unnamed files: " + ErrorText(unnamed_errno);
  } else {
    probe.create_error = ErrorText(unnamed_errno);
    return -1;
  }
  // O_EXCL fails on a name that exists, so the probe never opens, and later removes, a file it did
  // not make.
  const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) probe.create_error = ErrorText();
  return fd;
}

// Renames `from` to `to` without replacing, with the server's fallback.
void ProbeRename(const std::string& from, const std::string& to, Cleanup& cleanup, WriteProbe& probe) {
  platform::FsCalls& calls = platform::CurrentFsCalls();
  if (calls.RenameNoReplace(from.c_str(), to.c_str()) == 0) {
    probe.no_replace_rename = true;
    cleanup.Drop(from);
    cleanup.Add(to);
    return;
  }
  const int err = platform::LastErrno();
  // These two say that the kernel or the file system lacks the no-replace rename. Any other error
  // is a real failure, and `from` stays listed for removal.
  if (err != EINVAL && err != ENOSYS) {
    probe.rename_error = "rename: " + ErrorText(err);
    return;
  }
  // Like the no-replace rename, link fails when the target exists, so the fallback cannot
  // overwrite a file either.
  if (calls.Link(from.c_str(), to.c_str()) != 0) {
    probe.rename_error = "no no-replace rename, and link: " + ErrorText();
    return;
  }
  // From here both names exist. Listing `to` before the unlink means that both are removed if that
  // step fails.
  cleanup.Add(to);
  if (calls.Unlink(from.c_str()) != 0) {
    probe.rename_error = "no no-replace rename, and unlink after the link: " + ErrorText();
    return;
  }
  cleanup.Drop(from);
  probe.link_fallback = true;
}

// Resolves `host`:`port`; false with `detail` set when that fails.
bool Resolve(const std::string& host, const std::string& port, std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>& list,
             std::string& detail) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, the list would repeat an address for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    // getaddrinfo returns its own codes and not errno values, hence gai_strerror.
    detail = gai_strerror(rc);
    return false;
  }
  list.reset(found);
  return true;
}

std::string AddressText(const addrinfo& ai) {
  // The buffers start as "?", so the text stays readable if getnameinfo fails. The numeric flags
  // avoid a reverse lookup. IPv6 gets brackets to set off the port, as in "[::1]:80".
  char host[NI_MAXHOST] = "?";
  char port[NI_MAXSERV] = "?";
  getnameinfo(ai.ai_addr, ai.ai_addrlen, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV);
  return ai.ai_family == AF_INET6 ? "[" + std::string(host) + "]:" + port : std::string(host) + ":" + port;
}

// Connects to `ai` without blocking for longer than `timeout`.
PortState ConnectOnce(const addrinfo& ai, std::chrono::milliseconds timeout, std::string& detail) {
  const UniqueFd fd(socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol));
  if (fd.get() < 0) {
    detail = ErrorText();
    return PortState::kRefused;
  }
  // A non-blocking connect normally ends in EINPROGRESS; success or an error at once skips the
  // wait.
  int err = connect(fd.get(), ai.ai_addr, ai.ai_addrlen) == 0 ? 0 : platform::LastErrno();
  if (err == EINPROGRESS) {
    // The socket becomes writable when the attempt ends, whether well or badly, so readiness alone
    // does not mean connected.
    pollfd p{fd.get(), POLLOUT, 0};
    const int ready = poll(&p, 1, static_cast<int>(timeout.count()));
    if (ready == 0) {
      detail = AddressText(ai) + " did not answer";
      return PortState::kSilent;
    }
    socklen_t len = sizeof err;
    if (ready < 0) {
      err = platform::LastErrno();
    } else if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
      err = platform::LastErrno();
    }
  }
  detail = AddressText(ai) + (err == 0 ? "" : ": " + ErrorText(err));
  return err == 0 ? PortState::kAnswers : PortState::kRefused;
}

}  // namespace

FsFacts ProbeFsFacts(const std::string& folder) {
  FsFacts facts;
  struct statvfs vfs;
  struct statfs fs;
  // Both calls must succeed, or the facts go back with their defaults and `known` not set here.
  if (statvfs(folder.c_str(), &vfs) != 0 || statfs(folder.c_str(), &fs) != 0) return facts;
  facts.known = true;
  facts.type = FsTypeName(static_cast<long>(fs.f_type));
  // f_bavail counts the blocks open to ordinary users, without the share reserved for root. The
  // cast comes first so that the product is computed in 64 bits: 1000 blocks of 4096 bytes give
  // 4096000.
  facts.free_bytes = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  facts.total_bytes = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  facts.free_inodes = vfs.f_favail;
  facts.total_inodes = vfs.f_files;
  facts.read_only = (vfs.f_flag & ST_RDONLY) != 0;
  const UniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  long flags = 0;
  // Case folding is a flag of the single folder. A folder that cannot be opened, or a file system
  // without such flags, counts as not folding.
  facts.case_folding = dir.get() >= 0 && ioctl(dir.get(), FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_CASEFOLD_FL) != 0;
  return facts;
}

WriteProbe ProbeWrites(const std::string& folder) {
  WriteProbe probe;
  // Declared before the descriptor, so it is destroyed after it: the file is closed first, then
  // its names are removed.
  Cleanup cleanup;
  const std::string first = platform::TemporaryName(folder, "vok-check");
  const UniqueFd fd(MakeFirstFile(folder, first, probe));
  if (fd.get() < 0) return probe;
  cleanup.Add(first);
  // A file system may accept a new name and still have no room for data, so one byte is written
  // too.
  if (write(fd.get(), "x", 1) != 1) {
    probe.create_error = "write: " + ErrorText();
    return probe;
  }
  // A sync error is only recorded; the rename is still probed.
  probe.sync_error = SyncBoth(fd.get(), folder);
  ProbeRename(first, platform::TemporaryName(folder, "vok-check"), cleanup, probe);
  return probe;
}

PortState ProbePort(const std::string& host, const std::string& port, std::chrono::milliseconds timeout,
                    std::string& detail) {
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(nullptr, &freeaddrinfo);
  if (!Resolve(host, port, list, detail)) return PortState::kUnresolved;
  // The time limit covers the connecting alone, as its deadline is set after the name lookup.
  return ProbeAddresses(list.get(), timeout, detail);
}

PortState ProbeAddresses(const addrinfo* list, std::chrono::milliseconds timeout, std::string& detail) {
  // One deadline is shared by the whole list. With 3000 ms, an address that refuses after 10 ms
  // leaves about 2990 for the next, while a silent one uses up the rest and ends the loop. The
  // result is that of the last address tried; an empty list gives kRefused and leaves `detail` as
  // it was.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  PortState state = PortState::kRefused;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    state = ConnectOnce(*ai, left, detail);
    if (state == PortState::kAnswers) break;
  }
  return state;
}

// Tries the URL forms first, then the forms with a colon, and takes what remains as a plain path.
// An empty host without an error therefore means a local path.
DatabaseAddress ParseDatabaseName(const std::string& name) {
  DatabaseAddress address;
  address.port = kDatabaseDefaultPort;
  std::string rest = name;
  // The URL forms: inet://host[:port]/path.
  for (const char* scheme : {"inet://", "inet4://", "inet6://"}) {
    if (rest.rfind(scheme, 0) != 0) continue;
    rest.erase(0, std::string(scheme).size());
    const size_t slash = rest.find('/');
    if (slash == std::string::npos) {
      address.error = "no path after the server";
      return address;
    }
    std::string server = rest.substr(0, slash);
    address.path = rest.substr(slash + 1);
    const size_t colon = server.rfind(':');
    if (!server.empty() && server[0] == '[') {
      // Brackets keep the colons of an IPv6 address apart from that of the port: in "[::1]:99" the
      // bracket closes at 4, so the host is "::1" and the port starts at 6.
      const size_t close = server.find(']');
      address.host = server.substr(1, close == std::string::npos ? std::string::npos : close - 1);
      if (close != std::string::npos && close + 1 < server.size() && server[close + 1] == ':') address.port = server.substr(close + 2);
    } else if (colon != std::string::npos) {
      address.host = server.substr(0, colon);
      address.port = server.substr(colon + 1);
    } else {
      address.host = server;
    }
    if (address.host.empty() || address.port.empty()) address.error = "no server in the name";
    return address;
  }
  // Must come before the colon forms, which would read the scheme as a host name.
  if (rest.find("://") != std::string::npos) {
    address.error = "a protocol this host has not (only inet:// reaches a server here)";
    return address;
  }
  // host:path, host/port:path, [v6]:path, [v6]/port:path.
  size_t colon;
  if (!rest.empty() && rest[0] == '[') {
    const size_t close = rest.find(']');
    // The search starts at the bracket, to pass over the colons inside the address.
    if (close == std::string::npos || (colon = rest.find(':', close)) == std::string::npos) {
      address.error = "no path after the server";
      return address;
    }
    address.host = rest.substr(1, close - 1);
    // For "[::1]/99:/x" the bracket closes at 4 and the colon is at 8, so the port is the 2
    // characters from 6, "99".
    if (rest[close + 1] == '/') address.port = rest.substr(close + 2, colon - close - 2);
  } else {
    colon = rest.find(':');
    // "D:\..." is a path on a drive, as the server's own platform reads it.
    const bool drive = colon == 1 && std::isalpha(static_cast<unsigned char>(rest[0]));
    if (colon == std::string::npos || colon == 0 || drive) {
      address.path = rest;
      return address;
    }
    address.host = rest.substr(0, colon);
    if (const size_t slash = address.host.find('/'); slash != std::string::npos) {
      // The port is copied before the host is cut: "db/99:/x" gives port "99", then host "db".
      address.port = address.host.substr(slash + 1);
      address.host.erase(slash);
    }
  }
  address.path = rest.substr(colon + 1);
  if (address.host.empty() || address.port.empty()) address.error = "no server in the name";
  return address;
}

}  // namespace host

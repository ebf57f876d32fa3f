// The host's calls, and the choice of the calls in force: one pointer load
// and one branch in front of each system call.
#include "platform/fs_calls.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

#include "platform/config.h"
#include "platform/mount_refusals.h"
#include "platform/name_index.h"

namespace platform {
namespace {

// Neither atomic nor locked: setting it while another thread is in CurrentFsCalls would be a data
// race. The object stays the caller's and must outlive its use here.
FsCalls* installed = nullptr;

}  // namespace

// Every call that changes a name tells the view of paths that this thread's
// next look must take in the queue of changes again.
int FsCalls::OpenUnnamed(const char* folder, int flags, mode_t mode) {
  NoteOwnChange();
  return open(folder, O_TMPFILE | flags, mode);
}

int FsCalls::RenameNoReplace(const char* from, const char* to) {
  NoteOwnChange();
  return renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

int FsCalls::Rename(const char* from, const char* to) {
  NoteOwnChange();
  return rename(from, to);
}

int FsCalls::Link(const char* from, const char* to) {
  NoteOwnChange();
  return link(from, to);
}

int FsCalls::Unlink(const char* path) {
  NoteOwnChange();
  return unlink(path);
}

int FsCalls::Stat(const char* path, struct stat* st) { return stat(path, st); }

int FsCalls::Mkdir(const char* path, mode_t mode) {
  NoteOwnChange();
  return mkdir(path, mode);
}

int FsCalls::SyncFolder(int fd) { return fsync(fd); }
int FsCalls::StatFs(const char* path, struct statfs* fs) { return statfs(path, fs); }

int FsCalls::AddWatch(int queue, const char* path, uint32_t mask) {
  return inotify_add_watch(queue, path, mask);
}

NoFastPathFsCalls::NoFastPathFsCalls(FsCalls* target) : FsCallsWrapper(target) {}

int NoFastPathFsCalls::OpenUnnamed(const char*, int, mode_t) {
  // No system call runs here to set errno, so it is set by hand beside the -1.
  errno = EOPNOTSUPP;
  return -1;
}

int NoFastPathFsCalls::RenameNoReplace(const char*, const char*) {
  errno = EINVAL;
  return -1;
}

FsCalls* HostFsCalls() noexcept {
  static FsCalls host;
  return &host;
}

FsCalls& CurrentFsCalls() noexcept {
  // Tested before the Config, so an installed wrapper wins even when fallbacks are forced.
  if (installed != nullptr) return *installed;
  if (GetConfig().force_fallbacks) {
    // Built once, on the first call that gets here; initialisation of a local static is
    // thread-safe.
    static NoFastPathFsCalls forced(HostFsCalls());
    return forced;
  }
  return *HostFsCalls();
}

void SetFsCalls(FsCalls* calls) noexcept {
  installed = calls;
  ForgetMountRefusals();  // what other calls refused says nothing of these
}

}  // namespace platform

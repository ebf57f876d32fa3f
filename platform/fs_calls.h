// The few host file-system calls that have a fallback, or whose interruption
// the durable writes and the confirmation must survive, the making and
// syncing of folders that lets a new name last, the stat that tells whether
// the cached settings text is still the file's, and the calls by which the
// name index learns of other programs' changes (statfs and the inotify
// watch), behind one small interface. Production uses the host's calls; a
// test puts a wrapper in front to make one of them fail or to stop the
// process inside it. Install before requests run; the calls themselves may
// come from any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/vfs.h>

#include <cstdint>

namespace platform {

// Each call behaves as the system call it names: the result it gives, or -1
// with errno set.
class FsCalls {
 public:
  virtual ~FsCalls() = default;
  // open(folder, O_TMPFILE | flags, mode): an unnamed file in `folder`.
  virtual int OpenUnnamed(const char* folder, int flags, mode_t mode);
  // renameat2(from, to, RENAME_NOREPLACE).
  virtual int RenameNoReplace(const char* from, const char* to);
  // rename(from, to).
  virtual int Rename(const char* from, const char* to);
  // link(from, to).
  virtual int Link(const char* from, const char* to);
  // unlink(path).
  virtual int Unlink(const char* path);
  // stat(path, st).
  virtual int Stat(const char* path, struct stat* st);
  // mkdir(path, mode).
  virtual int Mkdir(const char* path, mode_t mode);
  // fsync(fd), for an open folder: its names last.
  virtual int SyncFolder(int fd);
  // statfs(path, fs).
  virtual int StatFs(const char* path, struct statfs* fs);
  // inotify_add_watch(queue, path, mask).
  virtual int AddWatch(int queue, const char* path, uint32_t mask);
};

// Forwards every call to `target` (not owned); derive and override the calls
// to fault.
class FsCallsWrapper : public FsCalls {
 public:
  explicit FsCallsWrapper(FsCalls* target) : target_(target) {}
  int OpenUnnamed(const char* folder, int flags, mode_t mode) override {
    return target_->OpenUnnamed(folder, flags, mode);
  }
  int RenameNoReplace(const char* from, const char* to) override {
    return target_->RenameNoReplace(from, to);
  }
  int Rename(const char* from, const char* to) override { return target_->Rename(from, to); }
  int Link(const char* from, const char* to) override { return target_->Link(from, to); }
  int Unlink(const char* path) override { return target_->Unlink(path); }
  int Stat(const char* path, struct stat* st) override { return target_->Stat(path, st); }
  int Mkdir(const char* path, mode_t mode) override { return target_->Mkdir(path, mode); }
  int SyncFolder(int fd) override { return target_->SyncFolder(fd); }
  int StatFs(const char* path, struct statfs* fs) override { return target_->StatFs(path, fs); }
  int AddWatch(int queue, const char* path, uint32_t mask) override {
    return target_->AddWatch(queue, path, mask);
  }

 private:
  FsCalls* target_;
};

// Answers as a file system without unnamed files and without the no-replace
// rename does (network and FUSE file systems): OpenUnnamed fails with
// EOPNOTSUPP, RenameNoReplace with EINVAL, so the fallbacks run.
class NoFastPathFsCalls : public FsCallsWrapper {
 public:
  explicit NoFastPathFsCalls(FsCalls* target);
  int OpenUnnamed(const char* folder, int flags, mode_t mode) override;
  int RenameNoReplace(const char* from, const char* to) override;
};

// Returns the host's calls.
FsCalls* HostFsCalls() noexcept;

// Returns the calls in force: those given to SetFsCalls; else, when the Config
// forces the fallbacks, a NoFastPathFsCalls over the host's; else the host's.
FsCalls& CurrentFsCalls() noexcept;

// Makes `calls` (not owned; nullptr: none) the calls in force, and forgets
// what the mounts refused (mount_refusals.h). Not safe while requests run.
void SetFsCalls(FsCalls* calls) noexcept;

}  // namespace platform

// The two ways the durable writes and renames run: the fast paths of a local
// file system, and the fallbacks of one without unnamed files and without the
// no-replace rename (network and FUSE file systems). Fixtures take one as
// their parameter, so the same tests cover both.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "platform/fs_calls.h"

namespace vok_test {

enum class FsPaths { kFast, kFallbacks };

inline const auto kBothFsPaths = ::testing::Values(FsPaths::kFast, FsPaths::kFallbacks);

inline std::string FsPathsName(const ::testing::TestParamInfo<FsPaths>& info) {
  return info.param == FsPaths::kFast ? "FastPaths" : "Fallbacks";
}

// Puts the fallback-forcing calls in force for its lifetime, when asked to.
class ScopedFsPaths {
 public:
  explicit ScopedFsPaths(FsPaths paths) {
    if (paths == FsPaths::kFallbacks) platform::SetFsCalls(&no_fast_paths_);
  }
  ~ScopedFsPaths() { platform::SetFsCalls(nullptr); }
  ScopedFsPaths(const ScopedFsPaths&) = delete;
  ScopedFsPaths& operator=(const ScopedFsPaths&) = delete;

 private:
  platform::NoFastPathFsCalls no_fast_paths_{platform::HostFsCalls()};
};

// Reports, for its lifetime, every file stat as last changed at `changed`, as
// a file system whose clock ticks coarser than the edits do: only device,
// inode and size tell two states of a file apart. With a time long past, the
// settings text is kept between calls.
class FrozenFileTimes : public platform::FsCallsWrapper {
 public:
  explicit FrozenFileTimes(time_t changed)
      : FsCallsWrapper(&platform::CurrentFsCalls()), previous_(&platform::CurrentFsCalls()) {
    changed_.tv_sec = changed;
    platform::SetFsCalls(this);
  }
  ~FrozenFileTimes() override { platform::SetFsCalls(previous_); }
  FrozenFileTimes(const FrozenFileTimes&) = delete;
  FrozenFileTimes& operator=(const FrozenFileTimes&) = delete;
  int Stat(const char* path, struct stat* st) override {
    const int result = FsCallsWrapper::Stat(path, st);
    if (result == 0) st->st_mtim = st->st_ctim = changed_;
    return result;
  }

 private:
  platform::FsCalls* previous_;
  timespec changed_{};
};

// Makes the host file `path` (written now) last written at 10:00 local time
// on 1 January of `year`; returns false when that fails.
inline bool WrittenIn(const std::string& path, int year) {
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mday = 1;
  local.tm_hour = 10;
  local.tm_isdst = -1;
  const timespec times[2] = {{mktime(&local), 0}, {mktime(&local), 0}};
  return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

}  // namespace vok_test

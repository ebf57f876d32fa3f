// The two ways the durable writes and renames run: the fast paths of a local
// file system, and the fallbacks of one without unnamed files and without the
// no-replace rename (network and FUSE file systems). Fixtures take one as
// their parameter, so the same tests cover both.
#pragma once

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

}  // namespace vok_test

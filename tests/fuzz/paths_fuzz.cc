// The Windows-path mapping: whatever the path, a mapped one lies under the
// drive root, has no "." or ".." step and no empty step, and a refused one
// carries a Windows error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/config.h"
#include "platform/paths.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

constexpr std::string_view kRoot = "/fuzz-drive-root";

void Configure() {
  static const bool done = [] {
    platform::Config config;
    config.drive_root = std::string(kRoot);
    platform::SetConfig(config);
    return true;
  }();
  (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Configure();
  const std::string_view win_path(reinterpret_cast<const char*>(data), size);
  const platform::HostPathResult mapped = platform::MapPath(win_path);
  if (!mapped.ok()) {
    FUZZ_CHECK(mapped.win_error > 0);
    return 0;
  }
  const std::string& path = mapped.path;
  FUZZ_CHECK(path.size() > kRoot.size() && path.starts_with(kRoot) && path[kRoot.size()] == '/');
  FUZZ_CHECK(path.find('\0') == std::string::npos);
  // Every step below the root is a real name: never ".", "..", or empty
  // (a trailing "/" aside, which names the same folder).
  std::string_view rest = std::string_view(path).substr(kRoot.size() + 1);
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view step = rest.substr(0, slash);
    FUZZ_CHECK(step != "." && step != "..");
    FUZZ_CHECK(!step.empty() || slash == std::string_view::npos);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return 0;
}

// A race for check-then-use tests: while it lives, a thread swaps the folder
// `folder` for a symbolic link to `outside` and back, again and again.
#pragma once

#include <atomic>
#include <filesystem>
#include <system_error>
#include <thread>

namespace vok_test {

class FolderSwapper {
 public:
  FolderSwapper(std::filesystem::path folder, std::filesystem::path outside)
      : folder_(std::move(folder)), outside_(std::move(outside)), aside_(folder_.string() + ".aside") {
    thread_ = std::thread([this] {
      std::error_code ignored;
      while (!stop_.load()) {
        std::filesystem::rename(folder_, aside_, ignored);
        std::filesystem::create_directory_symlink(outside_, folder_, ignored);
        std::filesystem::remove(folder_, ignored);
        std::filesystem::rename(aside_, folder_, ignored);
      }
    });
  }
  ~FolderSwapper() {
    stop_ = true;
    thread_.join();
  }
  FolderSwapper(const FolderSwapper&) = delete;
  FolderSwapper& operator=(const FolderSwapper&) = delete;

 private:
  const std::filesystem::path folder_, outside_, aside_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vok_test

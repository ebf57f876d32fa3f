// A database server stand-in on a free port of 127.0.0.1 that accepts every
// connection and never answers, for the login checks' bounds. It counts the
// connections it took and holds them open until it ends.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vok_test {

class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && listen(fd_, 128) == 0) {
      port_ = ntohs(addr.sin_port);
    }
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd pfd{fd_, POLLIN, 0};
        if (poll(&pfd, 1, 50) != 1) continue;
        const int fd = accept(fd_, nullptr, nullptr);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        accepted_.push_back(fd);
      }
    });
  }
  ~SilentServer() {
    stop_ = true;
    thread_.join();
    for (int fd : accepted_) close(fd);
    close(fd_);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  // 0 when no port could be had.
  int port() const { return port_; }
  // "127.0.0.1/<port>:/x.fdb", a database on this server.
  std::string Database() const { return "127.0.0.1/" + std::to_string(port_) + ":/x.fdb"; }
  size_t Accepted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_.size();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<int> accepted_;
  std::thread thread_;
};

}  // namespace vok_test

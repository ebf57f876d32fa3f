// Database server stand-ins on free ports of 127.0.0.1, for the login
// checks' bounds: one that accepts every connection and never answers, and
// relays to a real server that fall silent after a while.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vok_test {

// Returns a socket listening on a free port of 127.0.0.1 and sets `port`
// to it; `port` stays 0 when none could be had.
inline int ListenOnFreePort(int backlog, int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && listen(fd, backlog) == 0) {
    port = ntohs(addr.sin_port);
  }
  return fd;
}

class SilentServer {
 public:
  SilentServer() : fd_(ListenOnFreePort(128, port_)) {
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
  int port_ = 0;  // before fd_: set while fd_ is made
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<int> accepted_;
  std::thread thread_;
};

// A relay on a free port of 127.0.0.1 to the server at 127.0.0.1:`port` that
// passes on the server's first `answers` sends and then swallows the rest: a
// server that answers the start of a connection and then falls silent. One
// connection at a time; ending the relay closes it.
class StallingRelay {
 public:
  StallingRelay(int port, int answers)
      : fd_(ListenOnFreePort(8, port_)), target_port_(port), answers_(answers) {
    thread_ = std::thread([this] { Run(); });
  }
  ~StallingRelay() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  StallingRelay(const StallingRelay&) = delete;
  StallingRelay& operator=(const StallingRelay&) = delete;

  int port() const { return port_; }

 private:
  void Run() {
    int client = -1, server = -1, sent = 0;
    while (!stop_) {
      pollfd fds[3] = {{fd_, POLLIN, 0}, {client, POLLIN, 0}, {server, POLLIN, 0}};
      if (poll(fds, 3, 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int fd = accept(fd_, nullptr, nullptr);
        if (fd >= 0 && client < 0) {
          client = fd;
          server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in addr{};
          addr.sin_family = AF_INET;
          addr.sin_port = htons(static_cast<uint16_t>(target_port_));
          addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        } else if (fd >= 0) {
          close(fd);
        }
      }
      char buffer[65536];
      if (fds[1].revents) {
        const ssize_t n = recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        send(server, buffer, static_cast<size_t>(n), MSG_NOSIGNAL);
      }
      if (fds[2].revents) {
        const ssize_t n = recv(server, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        if (sent++ < answers_) send(client, buffer, static_cast<size_t>(n), MSG_NOSIGNAL);
      }
    }
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }

  int port_ = 0;  // before fd_: set while fd_ is made
  int fd_ = -1;
  const int target_port_;
  const int answers_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A relay on a free port of 127.0.0.1 to the server at 127.0.0.1:`port`
// for any number of connections, until Freeze: from then on it passes
// nothing either way and holds every connection open, old and new, as a
// server that stopped answering does. Ending the relay closes them all.
class FreezingRelay {
 public:
  explicit FreezingRelay(int port) : fd_(ListenOnFreePort(128, port_)), target_port_(port) {
    thread_ = std::thread([this] { Run(); });
  }
  ~FreezingRelay() {
    stop_ = true;
    thread_.join();
    for (auto [client, server] : pairs_) {
      if (client >= 0) close(client);
      if (server >= 0) close(server);
    }
    close(fd_);
  }
  FreezingRelay(const FreezingRelay&) = delete;
  FreezingRelay& operator=(const FreezingRelay&) = delete;

  int port() const { return port_; }
  void Freeze() { frozen_ = true; }

 private:
  void Run() {
    while (!stop_) {
      // The listening socket, then each side still open of each connection.
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      std::vector<std::pair<int, int>> routes{{-1, -1}};  // (from, to) of each entry
      if (!frozen_) {
        for (size_t i = 0; i < pairs_.size(); ++i) {
          if (pairs_[i].first >= 0) fds.push_back({pairs_[i].first, POLLIN, 0}), routes.emplace_back(i, 0);
          if (pairs_[i].second >= 0) fds.push_back({pairs_[i].second, POLLIN, 0}), routes.emplace_back(i, 1);
        }
      }
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int client = accept(fd_, nullptr, nullptr);
        if (client >= 0) {
          const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in addr{};
          addr.sin_family = AF_INET;
          addr.sin_port = htons(static_cast<uint16_t>(target_port_));
          addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
          pairs_.emplace_back(client, server);
        }
      }
      // Each side's bytes to the other; a side that ends is closed and its
      // end passed on.
      for (size_t i = 1; i < fds.size() && !frozen_; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        auto& pair = pairs_[routes[i].first];
        int& from = routes[i].second == 0 ? pair.first : pair.second;
        int& to = routes[i].second == 0 ? pair.second : pair.first;
        char buffer[65536];
        const ssize_t n = recv(from, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
          if (to >= 0) send(to, buffer, static_cast<size_t>(n), MSG_NOSIGNAL);
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          close(from);
          from = -1;
          if (to >= 0) shutdown(to, SHUT_WR);
        }
      }
    }
  }

  int port_ = 0;  // before fd_: set while fd_ is made
  int fd_ = -1;
  const int target_port_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> frozen_{false};
  // Client and server sockets of each connection, -1 once a side ended and
  // was closed; the relay's thread alone.
  std::vector<std::pair<int, int>> pairs_;
  std::thread thread_;
};

}  // namespace vok_test

// Hostile clients against a running vok-httpd, over plain HTTP or TLS, and
// the watch kept on it meanwhile: the server's resident memory and a
// device's upload and confirmation, timed. Header-only, shared by the
// hostile-client suite and its benchmark; every attack ends by itself within
// its stated time.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/hostile/buffered_tls_client.h"

namespace hostile {

using Clock = std::chrono::steady_clock;
using wire_test::Client;

// The attacked server's address: its port, and whether it serves TLS.
struct Target {
  Target(int p, bool t = false) : port(p), tls(t) {}  // implicit: a port alone is a plain target
  int port;
  bool tls;
};

// Opens a connection to `target` (over TLS: with its handshake done); every
// read waits at most `timeout_ms`. A failed connect or handshake leaves a
// client whose sends fail.
inline std::unique_ptr<Client> Connect(const Target& target, int timeout_ms, const char* source = nullptr) {
  if (!target.tls) return std::make_unique<Client>(target.port, timeout_ms, source);
  auto client = std::make_unique<BufferedTlsClient>(target.port, 0, timeout_ms, source);
  client->Handshake();
  return client;
}

// The settings of the attacked server: one store.
inline constexpr const char kSettings[] = "[VOK.Mobile.VELDOR]\r\nPathXML=D:\\Pedidos\r\n";

// Returns the resident memory of `pid` in KiB, or 0 when it cannot be read.
inline uint64_t ResidentKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  }
  return 0;
}

inline std::string Post(const std::string& target, const std::string& body) {
  return wire_test::Post(target, body, "Content-Type: application/x-www-form-urlencoded\r\n");
}

// A device's batch: its upload and its confirmation on `client`, for the
// device `tag`. Returns true when the confirmation answered the batch's total.
inline bool DeviceBatchOn(Client& client, int serial, const char* tag = "TM0001") {
  char coddh[32];
  std::snprintf(coddh, sizeof coddh, "20261224%09d", serial);
  std::string fields = std::string("loja=VELDOR&tag=") + tag + "&representante=1234&coddh=" + coddh +
                       "&totallote=00012345";
  if (!client.Send(Post("/uploadxml", fields + "&xmldata=%3Cpedido%3E1%3C%2Fpedido%3E"))) return false;
  if (!client.ReadResponse().starts_with("HTTP/1.1 200 OK\r\n")) return false;
  if (!client.Send(Post("/xmlverify", fields))) return false;
  return client.ReadResponse().ends_with("\r\n\r\nTotal do Lote: 123,45");
}

// The same on a fresh connection from `source`.
inline bool DeviceBatch(const Target& target, int serial, const char* source = nullptr) {
  return DeviceBatchOn(*Connect(target, 5000, source), serial);
}

// Watches a server while an attack runs: samples its resident memory every
// 20 ms and times a device's batch every 50 ms, from `source`.
class Watch {
 public:
  Watch(pid_t pid, const Target& target, const char* source = nullptr) : pid_(pid), target_(target), source_(source) {
    sampler_ = std::thread([this] {
      while (!stop_) {
        peak_kib_ = std::max<uint64_t>(peak_kib_, ResidentKib(pid_));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    device_ = std::thread([this] {
      // Distinct serials per process and per watch, so that watches against
      // one server never upload a batch twice.
      static std::atomic<int> next_watch{0};
      int serial = static_cast<int>(getpid() % 90) * 10000000 + next_watch.fetch_add(1) % 10 * 1000000;
      for (; !stop_; ++serial) {
        auto began = Clock::now();
        bool ok = DeviceBatch(target_, serial, source_);
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
        {
          std::lock_guard lock(mutex_);
          latencies_ms_.push_back(ms);
          if (!ok) ++failures_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  ~Watch() { Stop(); }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  void Stop() {
    stop_ = true;
    if (sampler_.joinable()) sampler_.join();
    if (device_.joinable()) device_.join();
  }

  uint64_t peak_kib() const { return peak_kib_; }
  int failures() const { return failures_; }
  size_t batches() const { return latencies_ms_.size(); }
  // The slowest batch, and the batch at the given fraction (0.99: p99), in ms.
  double worst_ms() const { return latencies_ms_.empty() ? 0 : *std::max_element(latencies_ms_.begin(), latencies_ms_.end()); }
  double quantile_ms(double q) const {
    if (latencies_ms_.empty()) return 0;
    std::vector<double> sorted = latencies_ms_;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(q * static_cast<double>(sorted.size())))];
  }

 private:
  pid_t pid_;
  Target target_;
  const char* source_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> peak_kib_{0};
  std::mutex mutex_;
  std::vector<double> latencies_ms_;
  int failures_ = 0;
  std::thread sampler_, device_;
};

// Runs the attack named `name` (one of kAttackNames) on the server at
// `target` for about `seconds`. Returns false for an unknown name. `file_body`:
// the form of a /lerxml request for a large file, for "non-readers".
inline bool RunAttack(const std::string& name, const Target& target, int seconds, const std::string& file_body);

// Runs `body(i)` on `threads` threads at once and waits for them.
inline void OnThreads(int threads, const std::function<void(int)>& body) {
  std::vector<std::thread> all;
  for (int i = 0; i < threads; ++i) all.emplace_back(body, i);
  for (auto& t : all) t.join();
}

// What an attack saw of the server's answers.
struct Outcome {
  std::atomic<int> answered{0};   // connections that got an answer of the given kind
  std::atomic<int> connections{0};
};

// Sends a chunked body whose chunk extension (or, with `trailer`, whose
// trailer) never ends, `per_connection` bytes at most, on `connections`
// connections at once. Counts the connections answered 400.
inline void EndlessChunkLines(const Target& target, int connections, size_t per_connection, bool trailer,
                              Outcome& out) {
  OnThreads(connections, [&](int) {
    auto client = Connect(target, 10000);
    out.connections++;
    std::string start = "POST /uploadxml HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    start += trailer ? "1\r\nx\r\n0\r\nX-Trailer: " : "1;ext=";
    if (!client->Send(start)) return;
    std::string filler(64 * 1024, 'a');
    for (size_t sent = 0; sent < per_connection && client->Send(filler); sent += filler.size()) {
    }
    if (client->ReadResponse().starts_with("HTTP/1.1 400 Bad Request\r\n")) out.answered++;
  });
}

// Opens `connections` connections, each announcing `length` body bytes
// (chunked on every other one) and sending all but the last of them, then
// holds them for `hold`. Counts the connections answered 503.
inline void PartSentBodies(const Target& target, int connections, size_t length, std::chrono::milliseconds hold,
                           Outcome& out) {
  constexpr int kThreads = 20;
  std::atomic<int> ready{0};
  OnThreads(kThreads, [&](int t) {
    std::vector<std::unique_ptr<Client>> mine;
    std::string data(length - 1, 'x');
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", length);
    for (int i = t; i < connections; i += kThreads) {
      auto client = Connect(target, 1);
      std::string head = i % 2 ? "POST /uploadxml HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n"
                               : std::string("POST /uploadxml HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n") + size_line;
      if (client->Send(head) && client->Send(data)) out.connections++;
      mine.push_back(std::move(client));
    }
    ready++;
    auto until = Clock::now() + hold;
    while (Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (auto& c : mine) {
      if (c->ReadResponse().starts_with("HTTP/1.1 503 ")) out.answered++;
    }
  });
}

// Opens `connections` connections, each announcing a body of `length` bytes
// and sending one byte of it every `every`, for `duration`.
inline void TricklingBodies(const Target& target, int connections, uint64_t length, std::chrono::milliseconds every,
                            std::chrono::milliseconds duration, Outcome& out) {
  std::vector<std::unique_ptr<Client>> all;
  for (int i = 0; i < connections; ++i) {
    all.push_back(Connect(target, 1));
    if (all.back()->Send("POST /uploadxml HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n")) {
      out.connections++;
    }
  }
  for (auto until = Clock::now() + duration; Clock::now() < until;) {
    for (auto& c : all) c->Send("x");
    std::this_thread::sleep_for(every);
  }
}

// Opens `connections` connections that each ask for `target` with `body`
// `requests` times, pipelined, and never read, for `duration`.
inline void NonReaders(const Target& target, int connections, const std::string& body, int requests,
                       std::chrono::milliseconds duration, Outcome& out) {
  std::vector<std::unique_ptr<Client>> all;
  std::string one = Post("/lerxml", body);
  std::string pipelined;
  for (int i = 0; i < requests; ++i) pipelined += one;
  for (int i = 0; i < connections; ++i) {
    all.push_back(Connect(target, 1));
    if (all.back()->Send(pipelined)) out.connections++;
  }
  std::this_thread::sleep_for(duration);
}

// Opens `connections` connections that each send a request the server
// refuses, then go on sending a byte every `every` for `duration`. Counts
// the connections the server closed before the end.
inline void TricklingAfterRefusal(const Target& target, int connections, std::chrono::milliseconds every,
                                  std::chrono::milliseconds duration, Outcome& out) {
  std::vector<std::unique_ptr<Client>> all;
  for (int i = 0; i < connections; ++i) {
    all.push_back(Connect(target, 1));
    if (all.back()->Send("GET / HTTP/1.1\r\n\r\n")) out.connections++;
  }
  std::vector<bool> closed(all.size(), false);
  for (auto until = Clock::now() + duration; Clock::now() < until;) {
    for (size_t i = 0; i < all.size(); ++i) {
      if (!closed[i] && !all[i]->Send("x")) {
        closed[i] = true;
        out.answered++;
      }
    }
    std::this_thread::sleep_for(every);
  }
}

// Opens `connections` connections that send half a header and stay.
inline std::vector<std::unique_ptr<Client>> HalfHeaders(const Target& target, int connections, Outcome& out) {
  std::vector<std::unique_ptr<Client>> all;
  for (int i = 0; i < connections; ++i) {
    all.push_back(Connect(target, 1));
    if (all.back()->connected() && all.back()->Send("POST /uploadxml HTTP/1.1\r\nHost: t\r\n")) out.connections++;
  }
  return all;
}

inline constexpr const char* kAttackNames[] = {"chunk-extensions", "trailers", "part-sent-bodies",
                                               "trickling-bodies", "non-readers", "trickling-after-refusal"};

inline bool RunAttack(const std::string& name, const Target& target, int seconds, const std::string& file_body) {
  using std::chrono::milliseconds;
  Outcome out;
  milliseconds duration(seconds * 1000);
  if (name == "chunk-extensions" || name == "trailers") {
    for (auto until = Clock::now() + duration; Clock::now() < until;) {
      EndlessChunkLines(target, 64, 16 << 20, name == "trailers", out);
    }
  } else if (name == "part-sent-bodies") {
    PartSentBodies(target, 2000, 1 << 20, duration, out);
  } else if (name == "trickling-bodies") {
    TricklingBodies(target, 64, 64 << 20, milliseconds(1000), duration, out);
  } else if (name == "non-readers") {
    NonReaders(target, 64, file_body, 4, duration, out);
  } else if (name == "trickling-after-refusal") {
    TricklingAfterRefusal(target, 200, milliseconds(500), duration, out);
  } else {
    return false;
  }
  return true;
}

}  // namespace hostile

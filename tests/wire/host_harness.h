// Helpers for the wire tests: run vok-httpd as a child process and talk raw
// HTTP to it over 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace wire_test {

// The build folder: VOK_BUILD_DIR, or the folder above the test program's.
inline std::filesystem::path BuildDir() {
  if (const char* dir = std::getenv("VOK_BUILD_DIR")) return dir;
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
}

inline std::string EchoExtension() { return (BuildDir() / "lib" / "wire_echo_extension.so").string(); }

// A running vok-httpd, killed when the object goes. `nofile`, when set, is
// the descriptor limit (soft, hard) it starts with; `in_child`, when set,
// runs in the child just before it starts the program (its standard output
// already the pipe this object reads).
class HostProcess {
 public:
  explicit HostProcess(std::vector<std::string> args, std::optional<rlimit> nofile = std::nullopt,
                       const std::function<void()>& in_child = {}) {
    // No admin listener unless a test asks for one: its default port is fixed.
    args.insert(args.begin(), {(BuildDir() / "bin" / "vok-httpd").string(), "--admin-listen", "none"});
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      if (nofile) setrlimit(RLIMIT_NOFILE, &*nofile);
      dup2(out[1], STDOUT_FILENO);
      if (in_child) in_child();
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    stdout_ = out[0];
    first_line_ = ReadLine();
    std::smatch m;
    static const std::regex kListening(R"(listening on (.*):(\d+))");
    if (std::regex_match(first_line_, m, kListening)) port_ = std::stoi(m[2]);
  }
  ~HostProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) close(stdout_);
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& first_line() const { return first_line_; }
  // Returns the next line of standard output (empty after 10 s without one).
  std::string NextLine() { return ReadLine(); }

  // Sends `sig` and returns the exit status (or 128 + signal), -1 after 10 s.
  int Stop(int sig = SIGTERM) {
    kill(pid_, sig);
    return Wait();
  }
  int Wait() {
    for (int i = 0; i < 1000; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(10000);
    }
    return -1;
  }

 private:
  std::string ReadLine() {
    std::string line;
    char c;
    pollfd p{stdout_, POLLIN, 0};
    while (poll(&p, 1, 10000) > 0 && read(stdout_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  pid_t pid_ = -1;
  int stdout_ = -1;
  int port_ = 0;
  std::string first_line_;
};

// A raw client connection. Every read waits at most `timeout_ms`. `source`:
// the loopback address it connects from.
class Client {
 public:
  explicit Client(int port, int timeout_ms = 5000, const char* source = nullptr) : timeout_ms_(timeout_ms) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (source != nullptr) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      inet_pton(AF_INET, source, &from.sin_addr);
      bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  virtual ~Client() { close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }

  bool Send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = Transmit(bytes.data() + sent, bytes.size() - sent);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // Reads one answer as raw bytes: through its Content-Length, its last
  // chunk, or the close. `head`: the answer has no body.
  std::string ReadResponse(bool head = false) {
    while (buffer_.find("\r\n\r\n") == std::string::npos && Fill()) {
    }
    size_t end = buffer_.find("\r\n\r\n");
    if (end == std::string::npos) return Take(buffer_.size());
    std::string header = buffer_.substr(0, end + 4);
    std::string lower = header;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (head || lower.rfind("http/1.1 1", 0) == 0) return Take(end + 4);
    std::smatch m;
    static const std::regex kLength("\r\ncontent-length: *(\\d+)\r\n");
    if (std::regex_search(lower, m, kLength)) {
      size_t total = end + 4 + std::stoul(m[1]);
      while (buffer_.size() < total && Fill()) {
      }
      return Take(std::min(total, buffer_.size()));
    }
    if (lower.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos) {
      size_t pos = end + 4;
      for (;;) {
        size_t line_end;
        while ((line_end = buffer_.find("\r\n", pos)) == std::string::npos && Fill()) {
        }
        if (line_end == std::string::npos) return Take(buffer_.size());
        size_t size = std::stoul(buffer_.substr(pos, line_end - pos), nullptr, 16);
        size_t next = line_end + 2 + size + 2;
        while (buffer_.size() < next && Fill()) {
        }
        if (buffer_.size() < next) return Take(buffer_.size());
        pos = next;
        if (size == 0) return Take(pos);
      }
    }
    while (Fill()) {
    }
    return Take(buffer_.size());
  }

  // Reads at most `limit` bytes within the timeout. Returns them (empty:
  // nothing came in time), or nullopt once the connection is closed.
  std::optional<std::string> ReadSome(size_t limit) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms_) <= 0) return std::string();
    std::string bytes(limit, '\0');
    ssize_t n = recv(fd_, bytes.data(), bytes.size(), 0);
    if (n <= 0) return std::nullopt;
    bytes.resize(static_cast<size_t>(n));
    return bytes;
  }

  // Reads at most `limit` bytes within the timeout and drops them. Returns
  // their count (0: nothing came in time), or nullopt once the connection is
  // closed.
  std::optional<size_t> Drop(size_t limit) {
    auto bytes = ReadSome(limit);
    if (!bytes) return std::nullopt;
    return bytes->size();
  }

  // Reads until at least `n` bytes of the answer have come, keeping them
  // for ReadResponse. Returns false when they did not come in time.
  bool Await(size_t n) {
    while (buffer_.size() < n && Fill()) {
    }
    return buffer_.size() >= n;
  }

  // True when the server closes the connection (within the timeout) with
  // nothing more sent.
  bool ClosedByServer() {
    return !Fill() && buffer_.empty() && eof_;
  }

 protected:
  // The transport: sends some of `n` bytes, returning the count (<= 0: failed);
  // receives some within the timeout, returning the count, 0 at the end or
  // on an error, -1 when nothing came in time.
  virtual ssize_t Transmit(const char* data, size_t n) { return send(fd_, data, n, MSG_NOSIGNAL); }
  virtual ssize_t Receive(char* data, size_t n) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms_) <= 0) return -1;
    return std::max<ssize_t>(recv(fd_, data, n, 0), 0);
  }

  int fd_ = -1;
  int timeout_ms_;

 private:
  bool Fill() {
    char chunk[16384];
    ssize_t n = Receive(chunk, sizeof chunk);
    if (n < 0) return false;
    if (n == 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }
  std::string Take(size_t n) {
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
  }

  bool connected_ = false;
  bool eof_ = false;
  std::string buffer_;
};

// Replaces the value of the Date line by "*", for comparisons.
inline std::string NoDate(const std::string& answer) {
  static const std::regex kDate("\r\nDate: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT\r\n");
  return std::regex_replace(answer, kDate, "\r\nDate: *\r\n", std::regex_constants::format_first_only);
}

inline std::string Post(const std::string& target, const std::string& body,
                        const std::string& extra_headers = "") {
  return "POST " + target + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + extra_headers + "\r\n" + body;
}

inline std::string Get(const std::string& target, const std::string& version = "HTTP/1.1") {
  return "GET " + target + " " + version + "\r\nHost: t\r\n\r\n";
}

// The echo extension's answers.
inline std::string EchoBody(const std::string& method, const std::string& path, const std::string& query,
                              const std::string& body) {
  std::string n = std::to_string(body.size());
  return "method=" + method + "\npath=" + path + "\nquery=" + query + "\nlength=" + n + "\ntotal=" + n +
         "\nread=" + n + "\nbody=" + body + "\n";
}

inline std::string EchoAnswer(const std::string& text) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(text.size()) +
         "\r\nDate: *\r\nServer: vok-httpd\r\n\r\n" + text;
}

// A chunked answer as the client reads it: its header block, then the bytes
// its chunks carry, joined, since chunk boundaries carry no meaning; any
// other answer as it is. Framing that breaks the rules of chunked coding
// (a size that is not hex, a chunk without its line end, bytes after the
// last chunk, no last chunk) gives a text that names the fault.
inline std::string Unchunked(const std::string& answer) {
  size_t end = answer.find("\r\n\r\n");
  if (end == std::string::npos || answer.substr(0, end + 2).find("\r\nTransfer-Encoding: chunked\r\n") ==
                                      std::string::npos) {
    return answer;
  }
  std::string out = answer.substr(0, end + 4);
  for (size_t pos = end + 4;;) {
    size_t line_end = answer.find("\r\n", pos);
    if (line_end == std::string::npos || line_end == pos) return "bad chunk line at " + std::to_string(pos);
    size_t used = 0;
    unsigned long long size = 0;
    try {
      size = std::stoull(answer.substr(pos, line_end - pos), &used, 16);
    } catch (const std::exception&) {
    }
    if (used != line_end - pos) return "bad chunk size at " + std::to_string(pos);
    if (size == 0) {
      return answer.compare(line_end, std::string::npos, "\r\n\r\n") == 0
                 ? out
                 : "bytes after the last chunk at " + std::to_string(line_end);
    }
    size_t data = line_end + 2;
    if (answer.size() < data + size + 2 || answer.compare(data + size, 2, "\r\n") != 0) {
      return "chunk without its line end at " + std::to_string(data);
    }
    out.append(answer, data, size);
    pos = data + size + 2;
  }
}

// The answer of /flood?WRITES, its date as NoDate and its chunks as
// Unchunked leave them.
inline std::string FloodAnswer(int writes) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nDate: *\r\nServer: vok-httpd\r\n"
         "Transfer-Encoding: chunked\r\n\r\n" +
         std::string(static_cast<size_t>(writes) * 8192, 'f');
}

}  // namespace wire_test

// The host process stops gracefully on SIGTERM and SIGINT also after a login
// check, when the database client library has put in its own handlers for
// those signals, and within its shutdown timeout when the database server has
// stopped answering.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fake_ecb.h"
#include "tests/support/fb_test_server.h"
#include "tests/support/sanitizer_suppressions.h"
#include "tests/support/silent_server.h"
#include "web/uwm.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// vok-httpd beside this test program (both go to the build's bin folder).
fs::path HostBinary() { return fs::read_symlink("/proc/self/exe").parent_path() / "vok-httpd"; }

// Returns a port of 127.0.0.1 that was free a moment ago.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends one request with `Connection: close` and returns the whole answer.
std::string HttpExchange(int port, const std::string& path, const std::string& body) {
  int fd = Connect(port);
  if (fd < 0) return "<no connection>";
  std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        "Content-Type: application/x-www-form-urlencoded\r\n"
                        "Content-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body;
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
  close(fd);
  return answer;
}

// A vok-httpd child process; killed if a test leaves it running.
class HostProcess {
 public:
  HostProcess(const vok_test::TempDrive& drive, int port, std::chrono::milliseconds shutdown_timeout = 5s) {
    std::vector<std::string> args = {
        HostBinary().string(),
        "--listen", "127.0.0.1:" + std::to_string(port),
        "--drive-root", drive.root().string(),
        "--settings", drive.Host("C:\\VOK\\VOK.Net\\Config\\VOK.Config").string(),
        "--shutdown-timeout-ms", std::to_string(shutdown_timeout.count()),
        "--admin-listen", "none",
    };
    // Under the thread checker the host needs the client library's
    // suppressions too; elsewhere the variable is ignored.
    fs::path suppressions = drive.root() / "tsan.supp";
    std::ofstream(suppressions) << kTsanSuppressions;
    const char* tsan = std::getenv("TSAN_OPTIONS");
    std::string tsan_options =
        (tsan ? std::string(tsan) + " " : std::string()) + "suppressions=" + suppressions.string();
    pid_ = fork();
    if (pid_ == 0) {
      setenv("TSAN_OPTIONS", tsan_options.c_str(), 1);
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~HostProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Waits until the port accepts, or the process has ended.
  bool WaitListening(int port) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      if (int fd = Connect(port); fd >= 0) {
        close(fd);
        return true;
      }
      if (Exited()) return false;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Sends `signal` and returns the exit status, or -1 when the process still
  // runs after a generous while (a hang, not a slowness).
  int StopWith(int signal) {
    kill(pid_, signal);
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
      if (Exited()) return status_;
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

 private:
  bool Exited() {
    if (!exited_ && waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    return exited_;
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

// Whether `answer` is one whole HTTP/1.1 answer: a status line, a header and
// the body its framing announces.
bool WholeAnswer(const std::string& answer) {
  const size_t end = answer.find("\r\n\r\n");
  if (!answer.starts_with("HTTP/1.1 ") || end == std::string::npos) return false;
  const std::string header = answer.substr(0, end + 2);
  const size_t body = answer.size() - end - 4;
  if (const size_t at = header.find("\r\nContent-Length: "); at != std::string::npos) {
    return body == std::stoull(header.substr(at + 18));
  }
  if (header.find("\r\nTransfer-Encoding: chunked\r\n") != std::string::npos) {
    return answer.ends_with("\r\n0\r\n\r\n");
  }
  return true;
}

TEST(HostShutdownTest, SignalEndsTheHostAfterALoginCheck) {
  ASSERT_TRUE(fs::exists(HostBinary())) << HostBinary() << " is not built";
  auto server = vok_test::GetFbTestServer();
  struct Case {
    const char* name;
    int signal;
  } cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vok_test::TempDrive drive;
    // Without a test server the check still goes through the client library
    // (to a port nobody listens on) and fails.
    int port = FreePort();
    std::string database =
        server ? server->database : "127.0.0.1/" + std::to_string(FreePort()) + ":/x.fdb";
    drive.WriteSettings("[VOK.FrameWork]\r\nDBSuporte=" + database +
                        "\r\nPathManuais=D:\\Manuais\r\n");
    drive.WriteFile("D:\\Manuais\\a.pdf", "a");

    HostProcess host(drive, port);
    ASSERT_TRUE(host.WaitListening(port)) << "vok-httpd did not start listening";
    std::string answer =
        HttpExchange(port, "/listamanuais",
                 vok_test::Form({{"u", server ? server->user : "vok_teste"},
                                 {"p", server ? server->password : "x"}}));
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK") << answer;
    if (server) {
      EXPECT_NE(answer.find("D:\\Manuais\\a.pdf\r\n"), std::string::npos) << answer;
    }

    int status = host.StopWith(c.signal);
    ASSERT_NE(status, -1) << "vok-httpd still runs after " << c.name;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  }
}

// Login checks against a database server that stops answering: idle
// instances holding connections to it, or every instance busy with a check
// on it. SIGTERM ends the host within its shutdown timeout, without a crash
// (no static destructor runs beneath a database call still under way), and
// every answer a client got is whole. `make test-shutdown` runs it 20 times
// under AddressSanitizer.
TEST(HostShutdownTest, SilentDatabaseEndsWithinTheShutdownTimeout) {
  ASSERT_TRUE(fs::exists(HostBinary())) << HostBinary() << " is not built";
  auto server = vok_test::GetFbTestServer();
  if (!server) GTEST_SKIP() << vok_test::kNoFbServer;
  const std::string local = "127.0.0.1:";
  ASSERT_TRUE(server->database.starts_with(local)) << server->database;
  constexpr auto kShutdownTimeout = 2000ms;
  // What the exit itself may take beyond the timeout on a busy machine.
  constexpr auto kExitSlack = 1500ms;
  constexpr int kInstances = 32;

  for (bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "every instance busy" : "idle instances connected");
    vok_test::FreezingRelay relay(3050);
    ASSERT_GT(relay.port(), 0);
    vok_test::TempDrive drive;
    drive.WriteSettings("[VOK.FrameWork]\r\nDBSuporte=127.0.0.1/" + std::to_string(relay.port()) + ":" +
                        server->database.substr(local.size()) + "\r\nPathManuais=D:\\Manuais\r\n");
    drive.WriteFile("D:\\Manuais\\a.pdf", "a");
    const int port = FreePort();
    HostProcess host(drive, port, kShutdownTimeout);
    ASSERT_TRUE(host.WaitListening(port)) << "vok-httpd did not start listening";
    const std::string login = vok_test::Form({{"u", server->user}, {"p", server->password}});

    // Checks at once on several instances, as many as the login bound
    // admits, until a few instances hold a connection.
    int connected = 0;
    for (int attempt = 0; attempt < 5 && connected < 2; ++attempt) {
      std::vector<std::string> answers(8);
      std::vector<std::thread> clients;
      for (auto& answer : answers) {
        clients.emplace_back([&] { answer = HttpExchange(port, "/listamanuais", login); });
      }
      for (auto& t : clients) t.join();
      connected = 0;
      for (const auto& answer : answers) connected += answer.find("D:\\Manuais\\a.pdf") != std::string::npos;
    }
    ASSERT_GE(connected, 2);

    // The server falls silent; then every instance starts a check on it.
    relay.Freeze();
    std::vector<std::string> answers(busy ? kInstances : 0);
    std::vector<std::thread> clients;
    for (auto& answer : answers) {
      clients.emplace_back([&] { answer = HttpExchange(port, "/listamanuais", login); });
    }
    if (busy) std::this_thread::sleep_for(500ms);

    const auto signalled = std::chrono::steady_clock::now();
    const int status = host.StopWith(SIGTERM);
    const auto took = std::chrono::steady_clock::now() - signalled;
    for (auto& t : clients) t.join();
    ASSERT_NE(status, -1) << "vok-httpd still runs 30 s after SIGTERM";
    EXPECT_LT(took, kShutdownTimeout + kExitSlack)
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    // An exit, not a crash: 1 when checks were still under way at the
    // deadline.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == (busy ? 1 : 0)) << "wait status " << status;
    // The checks turned away at once were answered, and no answer was cut.
    int whole = 0;
    for (const auto& answer : answers) {
      EXPECT_TRUE(answer.empty() || WholeAnswer(answer)) << answer;
      whole += WholeAnswer(answer);
    }
    if (busy) {
      EXPECT_GE(whole, kInstances - static_cast<int>(vok::kLoginChecksAtOnce + vok::kLoginChecksWaiting));
    }
  }
}

}  // namespace

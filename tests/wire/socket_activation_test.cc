// vok-httpd on listening sockets handed over as a service manager hands them
// (socket activation): which inherited socket serves which listener, the
// errors of sockets that serve none, and restarts under a load of device
// batches that refuse no connection and fail no batch.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/fake_ecb.h"
#include "tests/wire/host_harness.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using wire_test::Client;
using wire_test::Get;
using wire_test::HostProcess;
using wire_test::NoDate;
using wire_test::Post;

// A listening TCP socket on 127.0.0.1 with a free port, held by the test as
// the service manager holds a socket unit's: it outlives every server.
class HeldSocket {
 public:
  explicit HeldSocket(bool listening = true) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
        (listening && listen(fd_, SOMAXCONN) != 0) ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
      throw std::runtime_error("cannot make a listening socket");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~HeldSocket() { close(fd_); }
  HeldSocket(const HeldSocket&) = delete;
  HeldSocket& operator=(const HeldSocket&) = delete;

  int fd() const { return fd_; }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// One socket handed over, and the name it goes by (LISTEN_FDNAMES).
struct Handed {
  const HeldSocket* socket;
  std::string name;
};

// What a service manager does at a start: the sockets on descriptors 3 and
// up, LISTEN_FDS, LISTEN_FDNAMES (left out when `names` is false) and
// LISTEN_PID (the child's own pid, or `pid` when given) in its environment.
// Standard error goes to `stderr_path` when one is given. What runs in the
// child allocates nothing: everything is made ready here (at most
// kMaxHanded sockets).
class Activation {
 public:
  static constexpr size_t kMaxHanded = 8;

  Activation(std::vector<Handed> sockets, bool names = true, pid_t pid = 0, std::string stderr_path = {})
      : sockets_(std::move(sockets)), pid_(pid), stderr_path_(std::move(stderr_path)) {
    if (sockets_.size() > kMaxHanded) throw std::invalid_argument("too many sockets");
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "LISTEN_", 7) != 0) env_.push_back(*e);
    }
    env_.push_back("LISTEN_FDS=" + std::to_string(sockets_.size()));
    if (names) {
      std::string list;
      for (const auto& s : sockets_) list += (list.empty() ? "" : ":") + s.name;
      env_.push_back("LISTEN_FDNAMES=" + list);
    }
    env_.push_back("LISTEN_PID=" + (pid_ > 0 ? std::to_string(pid_) : std::string(20, ' ')));
    for (auto& e : env_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
  }

  std::function<void()> InChild() {
    return [this] {
      // Out of the way of descriptors 3 and up first, then into place.
      int moved[kMaxHanded];
      for (size_t i = 0; i < sockets_.size(); ++i) moved[i] = fcntl(sockets_[i].socket->fd(), F_DUPFD_CLOEXEC, 100);
      for (size_t i = 0; i < sockets_.size(); ++i) dup2(moved[i], 3 + static_cast<int>(i));
      if (!stderr_path_.empty()) {
        int err = open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(err, STDERR_FILENO);
      }
      if (pid_ == 0) {
        char* digits = env_.back().data() + std::strlen("LISTEN_PID=");
        char reversed[20];
        int n = 0;
        for (long v = getpid(); v > 0; v /= 10) reversed[n++] = static_cast<char>('0' + v % 10);
        for (int i = 0; i < n; ++i) digits[i] = reversed[n - 1 - i];
        digits[n] = '\0';
      }
      environ = envp_.data();
    };
  }

 private:
  std::vector<Handed> sockets_;
  pid_t pid_;
  std::string stderr_path_;
  std::vector<std::string> env_;
  std::vector<char*> envp_;
};

std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A GET on `port` answered by the stand-in extension.
bool Answers(int port) {
  Client client(port);
  return client.connected() && client.Send(Get("/echo")) &&
         NoDate(client.ReadResponse()) == wire_test::EchoAnswer(wire_test::EchoBody("GET", "/echo", "", ""));
}

std::vector<std::string> EchoArgs(std::vector<std::string> extra) {
  std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--extension", wire_test::EchoExtension(),
                                   "--drive-root", testing::TempDir(), "--workers", "2"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// ---- Which inherited socket serves which listener ---------------------------

TEST(SocketActivationTest, InheritedSocketsServeTheirListeners) {
  HeldSocket a, b, admin;
  struct Case {
    const char* what;
    std::vector<Handed> sockets;
    bool names;
    std::vector<std::string> flags;
    std::string listening;        // the first line
    std::string admin_line;       // the second line, when the admin listener is on
    std::vector<int> answering;   // public ports that must answer
  } cases[] = {
      {"the public name serves whatever --listen names", {{&a, "vok-httpd-http"}}, true, {},
       "listening on " + a.address(), "", {a.port()}},
      {"no names: the socket on the --listen address", {{&a, "x"}}, false, {"--listen", a.address()},
       "listening on " + a.address(), "", {a.port()}},
      {"another name on the --listen address", {{&a, "vok-httpd.socket"}}, true, {"--listen", a.address()},
       "listening on " + a.address(), "", {a.port()}},
      {"two public sockets", {{&a, "vok-httpd-http"}, {&b, "vok-httpd-http"}}, true, {},
       "listening on " + a.address() + ", " + b.address(), "", {a.port(), b.port()}},
      {"public and admin", {{&admin, "vok-httpd-admin"}, {&a, "vok-httpd-http"}}, true,
       {"--admin-listen", "127.0.0.1:0"}, "listening on " + a.address(), "admin on " + admin.address(), {a.port()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Activation activation(c.sockets, c.names);
    HostProcess host(EchoArgs(c.flags), std::nullopt, activation.InChild());
    EXPECT_EQ(host.first_line(), c.listening);
    if (!c.admin_line.empty()) {
      EXPECT_EQ(host.NextLine(), c.admin_line);
      Client client(admin.port());
      client.Send(Get("/healthz"));
      EXPECT_TRUE(client.ReadResponse().starts_with("HTTP/1.1 200 OK"));
    }
    for (int port : c.answering) EXPECT_TRUE(Answers(port)) << port;
    EXPECT_EQ(host.Stop(), 0);
  }
}

TEST(SocketActivationTest, SocketsForAnotherProcessAreLeftAlone) {
  HeldSocket a;
  Activation activation({{&a, "vok-httpd-http"}}, true, getpid());
  HostProcess host(EchoArgs({}), std::nullopt, activation.InChild());
  ASSERT_TRUE(host.first_line().starts_with("listening on 127.0.0.1:")) << host.first_line();
  EXPECT_NE(host.port(), a.port());
  EXPECT_TRUE(Answers(host.port()));
}

// ---- Sockets that serve no listener: one line, and no start ----------------

TEST(SocketActivationTest, SocketsThatServeNoListenerStopStartUp) {
  HeldSocket a, b, bound_only(false);
  const std::string advice =
      " serves no listener: name it vok-httpd-http or vok-httpd-admin (FileDescriptorName=), or give its "
      "address to --listen or --admin-listen\n";
  struct Case {
    const char* what;
    std::vector<Handed> sockets;
    bool names;
    std::vector<std::string> flags;
    int status;
    std::string line;
  } cases[] = {
      {"no names, an address nobody names", {{&a, "x"}}, false, {},
       2, "vok-httpd: inherited socket unknown on " + a.address() + advice},
      {"an admin socket with the admin listener off", {{&a, "vok-httpd-admin"}}, true, {},
       2, "vok-httpd: inherited socket vok-httpd-admin on " + a.address() + advice},
      {"two sockets of no listener", {{&a, "other"}, {&b, "more"}}, true, {},
       2, "vok-httpd: inherited socket other on " + a.address() + ", more on " + b.address() + advice},
      {"a socket that does not listen", {{&bound_only, "vok-httpd-http"}}, true, {},
       2, "vok-httpd: inherited descriptor 3 (vok-httpd-http) is not a listening TCP socket\n"},
      {"two admin sockets", {{&a, "vok-httpd-admin"}, {&b, "vok-httpd-admin"}}, true,
       {"--admin-listen", "127.0.0.1:0"}, 1,
       "vok-httpd: cannot listen on admin address on 2 inherited sockets named vok-httpd-admin: it takes one\n"},
  };
  fs::path err = fs::path(testing::TempDir()) / ("vok-activation-" + std::to_string(getpid()) + ".err");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Activation activation(c.sockets, c.names, 0, err.string());
    HostProcess host(EchoArgs(c.flags), std::nullopt, activation.InChild());
    EXPECT_EQ(host.first_line(), "");
    EXPECT_EQ(host.Wait(), c.status);
    EXPECT_EQ(ReadText(err), c.line);
  }
  fs::remove(err);
}

// ---- Shutdown on an inherited socket ----------------------------------------

// A connection the server accepted before SIGTERM is answered when its
// request comes within --drain-timeout-ms; one still in the backlog of the
// held socket is the next server's.
TEST(SocketActivationTest, ShutdownAnswersAcceptedConnectionsAndLeavesTheBacklog) {
  HeldSocket a;
  Activation activation({{&a, "vok-httpd-http"}});
  auto host = std::make_unique<HostProcess>(EchoArgs({}), std::nullopt, activation.InChild());
  ASSERT_EQ(host->first_line(), "listening on " + a.address());
  Client accepted(a.port());
  ASSERT_TRUE(Answers(a.port()));  // by now the first connection is accepted too
  kill(host->pid(), SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Client queued(a.port());  // lands in the backlog of the held socket
  ASSERT_TRUE(queued.connected());
  ASSERT_TRUE(accepted.Send(Post("/echo", "x")));
  std::string body = wire_test::EchoBody("POST", "/echo", "", "x");
  EXPECT_EQ(NoDate(accepted.ReadResponse()),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nDate: *\r\nServer: vok-httpd\r\nConnection: close\r\n\r\n" + body);
  EXPECT_EQ(host->Wait(), 0);

  host = std::make_unique<HostProcess>(EchoArgs({}), std::nullopt, activation.InChild());
  ASSERT_EQ(host->first_line(), "listening on " + a.address());
  ASSERT_TRUE(queued.Send(Get("/echo")));
  EXPECT_EQ(NoDate(queued.ReadResponse()), wire_test::EchoAnswer(wire_test::EchoBody("GET", "/echo", "", "")));
}

// A connection that sends nothing holds the shutdown for --drain-timeout-ms,
// not for its header deadline, and is closed unanswered.
TEST(SocketActivationTest, ShutdownWaitsForASilentConnectionOnlyTheDrainTimeout) {
  HeldSocket a;
  Activation activation({{&a, "vok-httpd-http"}});
  HostProcess host(EchoArgs({"--header-timeout-ms", "60000", "--drain-timeout-ms", "200"}), std::nullopt,
                   activation.InChild());
  ASSERT_EQ(host.first_line(), "listening on " + a.address());
  Client silent(a.port(), 15000);
  ASSERT_TRUE(Answers(a.port()));  // the silent connection is accepted by now
  EXPECT_EQ(host.Stop(SIGTERM), 0);  // within the harness's 10 s
  EXPECT_TRUE(silent.ClosedByServer());
}

// ---- Restarts under a load of device batches ----------------------------------

const char kSettings[] = "[VOK.Mobile.VELDOR]\r\nPathXML=D:\\Pedidos\r\n";
constexpr int kClients = 4;
constexpr int kRestarts = 10;
constexpr int kBatchesPerClient = 2000;   // a bound: the test stops them much earlier
constexpr int kBatchesPerServer = 20;     // batches each server answers before it is restarted

// How the batches of the load went.
struct Tally {
  std::atomic<int> refused{0};  // connections refused
  std::atomic<int> failed{0};   // batches without both of their answers as expected
  std::atomic<int> done{0};     // batches confirmed
};

// One request over a connection of its own, as a device sends it. Returns
// the answer, or nothing when the connection is refused.
std::optional<std::string> Ask(int port, const std::string& path, const std::string& form) {
  Client client(port, 10000);
  if (!client.connected()) return std::nullopt;
  client.Send(Post(path, form, "Content-Type: application/x-www-form-urlencoded\r\nConnection: close\r\n"));
  return NoDate(client.ReadResponse());
}

// A device's batch `serial`: its upload, then its confirmation.
void RunBatch(int port, int serial, Tally& tally) {
  static const std::string kUploaded =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nDate: *\r\nServer: vok-httpd\r\n"
      "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n0\r\n\r\n";
  static const std::string kConfirmed =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 21\r\nDate: *\r\nServer: vok-httpd\r\n"
      "Connection: close\r\n\r\nTotal do Lote: 123,45";
  char coddh[32];
  std::snprintf(coddh, sizeof coddh, "56789312345%06d", serial);
  std::string fields = vok_test::Form(
      {{"tag", "TM0001"}, {"representante", "92345"}, {"coddh", coddh}, {"totallote", "00012345"}});
  auto uploaded = Ask(port, "/uploadxml", fields + "&xmldata=%3Clote%2F%3E");
  auto confirmed = uploaded && *uploaded == kUploaded ? Ask(port, "/xmlverify", fields) : std::nullopt;
  if (!uploaded || (*uploaded == kUploaded && !confirmed)) {
    tally.refused.fetch_add(1);
    // A device tries again a moment later.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (confirmed && *confirmed == kConfirmed) {
    tally.done.fetch_add(1);
  } else {
    tally.failed.fetch_add(1);
  }
}

// Waits until `tally` has `count` batches done, at most 30 s.
bool WaitForBatches(const Tally& tally, int count) {
  for (int i = 0; i < 3000 && tally.done.load() < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return tally.done.load() >= count;
}

// Runs device batches from a few threads while the server is restarted
// kRestarts times, as `systemctl restart` and an upgrade of the package
// restart it: on the socket the test holds, as a socket unit holds it, when
// `hand_over`; otherwise each server binds the address itself. Returns the
// restarts done.
int RestartUnderLoad(bool hand_over, Tally& tally) {
  vok_test::TempDrive drive;
  drive.WriteSettings(kSettings);
  auto held = std::make_unique<HeldSocket>();
  const int port = held->port();
  const std::string address = held->address();
  Activation activation({{held.get(), "vok-httpd-http"}});
  std::vector<std::string> args = {"--listen", hand_over ? "127.0.0.1:0" : address, "--drive-root",
                                   drive.root().string(), "--extension",
                                   (wire_test::BuildDir() / "lib" / "vokmobile.so").string(), "--workers", "4"};
  if (!hand_over) held.reset();
  auto start = [&] {
    auto host = std::make_unique<HostProcess>(args, std::nullopt,
                                              hand_over ? activation.InChild() : std::function<void()>());
    EXPECT_EQ(host->first_line(), "listening on " + address);
    return host;
  };
  auto host = start();

  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < kBatchesPerClient && !stop; ++i) RunBatch(port, t * kBatchesPerClient + i, tally);
    });
  }
  int restarts = 0;
  for (; restarts < kRestarts && WaitForBatches(tally, (restarts + 1) * kBatchesPerServer); ++restarts) {
    EXPECT_EQ(host->Stop(SIGTERM), 0) << "restart " << restarts;
    host = start();
  }
  WaitForBatches(tally, (restarts + 1) * kBatchesPerServer);
  stop = true;
  for (auto& c : clients) c.join();
  // Every batch confirmed to a device is on the disk under its final name.
  auto names = drive.HostNames("d/Pedidos/VELDOR");
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.ends_with(".xml"); }),
            tally.done.load());
  std::printf("%s: %d batches over %d restarts: %d refused, %d failed\n", hand_over ? "handed over" : "own socket",
              tally.done.load(), restarts, tally.refused.load(), tally.failed.load());
  return restarts;
}

// Every connection is accepted, by the old server or the next, and every
// batch gets both of its answers.
TEST(SocketActivationTest, RestartsOnAHeldSocketRefuseNothing) {
  Tally tally;
  EXPECT_EQ(RestartUnderLoad(true, tally), kRestarts);
  EXPECT_EQ(tally.refused.load(), 0);
  EXPECT_EQ(tally.failed.load(), 0);
}

// The same load and restarts without a held socket refuse devices between
// one server and the next: what the test above counts is there to count.
TEST(SocketActivationTest, RestartsOnTheirOwnSocketsRefuse) {
  Tally tally;
  EXPECT_EQ(RestartUnderLoad(false, tally), kRestarts);
  EXPECT_GT(tally.refused.load(), 0);
}

}  // namespace

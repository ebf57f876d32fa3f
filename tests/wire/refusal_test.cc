// The host's refusals as an operator sees them: each kind of 503 and each
// failed TLS handshake counted by kind in /metrics and logged in the access log.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/wire/tls_harness.h"

namespace {

namespace fs = std::filesystem;
using wire_test::Client;
using wire_test::Get;
using wire_test::HostProcess;
using wire_test::NoDate;
using wire_test::Post;
using wire_test::TlsClient;

// Read back together in each case, so a refusal counted under the wrong kind shows up as well as
// one not counted at all.
const char* const kBudgetKinds[] = {"memory_budget", "spool_budget", "spool_error"};

// A host with its admin listener and an access log in a scratch folder.
class RefusalWireTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // folder and log. Clearing it first matters because process ids come round again.
    folder_ = fs::path(testing::TempDir()) /
              ("vok-refusals-" + std::to_string(getpid()) + "-" +
               testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Starts the host and reads its first two lines in order: the public port from the first, the
  // admin port from the next. The function is void because the ASSERT macros return without a
  // value.
  void Start(std::vector<std::string> extra) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--admin-listen", "127.0.0.1:0",
                                     "--extension", wire_test::EchoExtension(), "--access-log", Log().string(),
                                     "--header-timeout-ms", "500", "--workers", "2"};
    args.insert(args.end(), extra.begin(), extra.end());
    host_ = std::make_unique<HostProcess>(args);
    ASSERT_GT(host_->port(), 0) << host_->first_line();
    std::string admin_line = host_->NextLine();
    ASSERT_TRUE(admin_line.starts_with("admin on 127.0.0.1:")) << admin_line;
    admin_port_ = std::stoi(admin_line.substr(19));
  }

  fs::path Log() const { return folder_ / "access.log"; }

  // The value of `series` in /metrics, or -1 when absent.
  double Sample(const std::string& series) const {
    Client client(admin_port_);
    client.Send(Get("/metrics"));
    std::string metrics = client.ReadResponse();
    // The newline before and the space after pin the whole series name, so a longer name that
    // contains it does not match. The HTTP header comes first in the text, so even the first
    // sample has a newline before it. The value starts size + 2 further on, past both.
    size_t at = metrics.find("\n" + series + " ");
    return at == std::string::npos ? -1 : std::stod(metrics.substr(at + series.size() + 2));
  }
  double Refusals(const std::string& kind) const { return Sample("vok_http_refusals_total{kind=\"" + kind + "\"}"); }

  // The access log's lines from their request field on, once the host has stopped.
  std::vector<std::string> LoggedLines() {
    // Stopping the host first means its log lines are written before the file is read. The metrics
    // go with the process, so a test must take its samples before calling this.
    EXPECT_EQ(host_->Stop(), 0);
    std::ifstream in(Log());
    std::vector<std::string> lines;
    // Cuts the address and the bracketed time, which change from run to run, and keeps what
    // follows "] ".
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find("] ") + 2));
    return lines;
  }

  fs::path folder_;
  std::unique_ptr<HostProcess> host_;
  int admin_port_ = 0;
};

TEST_F(RefusalWireTest, EachBudgetsRefusalIsCountedByItsKind) {
  // The refusal of a body received whole keeps the connection.
  auto k503 = [](bool close) {
    return std::string("HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 25\r\n"
                       "Date: *\r\nServer: vok-httpd\r\n") +
           (close ? "Connection: close\r\n" : "") + "\r\n503 Service Unavailable\r\n";
  };
  std::string body(150000, 'b');
  struct Case {
    const char* what;
    std::vector<std::string> flags;
    std::string request;
    std::string kind;
    std::string logged;  // the start of its access-log line
    bool close = true;
    std::string held = {};  // sent first on a connection of its own, it holds memory meanwhile
  } cases[] = {
      {"header past the memory budget", {"--memory-budget", "20000"},
       "GET /echo HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(30000, 'p') + "\r\n\r\n", "memory_budget",
       "\"-\" 503 - "},
      {"the extension's share past the memory budget", {"--memory-budget", "200000", "--buffer-body", "1000000"},
       Post("/echo", body), "memory_budget", "\"POST /echo HTTP/1.1\" 503 25 ", false},
      {"the extension's answer past the memory budget another answer holds", {"--memory-budget", "200000"},
       Get("/hold?150000,0"), "memory_budget", "\"GET /hold?150000,0 HTTP/1.1\" 503 25 ", true,
       Get("/hold?190000,3000")},
      {"the extension finding no memory of its own", {}, Get("/nomemory"), "memory_budget",
       "\"GET /nomemory HTTP/1.1\" 503 25 "},
      {"body past the spool budget", {"--buffer-body", "1000", "--spool-budget", "100000"},
       Post("/echo", body), "spool_budget", "\"POST /echo HTTP/1.1\" 503 25 "},
      {"spool folder missing", {"--buffer-body", "1000", "--spool-dir", (folder_ / "none").string()},
       Post("/echo", body), "spool_error", "\"POST /echo HTTP/1.1\" 503 25 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(Log());
    Start(c.flags);
    std::unique_ptr<Client> holder;
    if (!c.held.empty()) {
      holder = std::make_unique<Client>(host_->port(), 10000);
      holder->Send(c.held);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the holder holds its memory
    }
    Client client(host_->port());
    client.Send(c.request);
    EXPECT_EQ(NoDate(client.ReadResponse()), k503(c.close));
    for (const char* kind : kBudgetKinds) EXPECT_EQ(Refusals(kind), kind == c.kind ? 1 : 0) << kind;
    if (holder) {
      EXPECT_TRUE(holder->ReadResponse().starts_with("HTTP/1.1 200 OK\r\n"));
    }
    auto lines = LoggedLines();
    ASSERT_EQ(lines.size(), c.held.empty() ? 1u : 2u);
    // The holder's line, if any, comes when it returns, after the refusal.
    EXPECT_TRUE(lines[0].starts_with(c.logged)) << lines[0];
  }
}

TEST_F(RefusalWireTest, ExtensionCannotBeRefusedOnceItsHeaderWasSent) {
  Start({});
  Client client(host_->port());
  client.Send(Get("/nomemory?sent"));
  EXPECT_EQ(NoDate(client.ReadResponse()),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: *\r\nServer: vok-httpd\r\n"
            "Transfer-Encoding: chunked\r\n\r\nb\r\nnot refused\r\n0\r\n\r\n");
  EXPECT_EQ(Refusals("memory_budget"), 0);
}

TEST_F(RefusalWireTest, FailedHandshakesAreLoggedWithTheirReasonAndCounted) {
  wire_test::MakeCertificate(folder_, "server");
  Start({"--tls-cert", (folder_ / "server.crt").string(), "--tls-key", (folder_ / "server.key").string()});
  {
    // Plain HTTP sent to the TLS port: the connection is closed, and the log gives "http request"
    // as the reason.
    Client plain(host_->port());
    ASSERT_TRUE(plain.Send(Get("/echo")));
    EXPECT_TRUE(plain.ClosedByServer());
  }
  EXPECT_FALSE(TlsClient(host_->port(), TLS1_1_VERSION).handshaken());
  {
    // Says nothing until the header deadline.
    Client silent(host_->port(), 3000);
    // Start sets --header-timeout-ms to 500, and that deadline also covers a handshake that never
    // begins. This is the failure logged as "timeout".
    EXPECT_TRUE(silent.ClosedByServer());
  }
  // A proper client after the three failures shows that the host still serves. It adds a fourth
  // log line but nothing to the handshake count, which stays at 3.
  TlsClient good(host_->port());
  ASSERT_TRUE(good.Send(Get("/echo")));
  EXPECT_TRUE(good.ReadResponse().starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(Refusals("tls_handshake"), 3);
  for (const char* kind : kBudgetKinds) EXPECT_EQ(Refusals(kind), 0) << kind;

  auto lines = LoggedLines();
  ASSERT_EQ(lines.size(), 4u);
  std::string failures;
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(lines[i].starts_with("\"TLS handshake failed: ")) << lines[i];
    // A failed handshake has no request, so the reason stands in the request's place, with status
    // 400 and a dash for size, referrer and agent.
    EXPECT_TRUE(lines[i].ends_with("\" 400 - \"-\" \"-\"")) << lines[i];
    failures += lines[i] + "\n";
  }
  // The reasons, whatever the order in which the I/O threads logged them.
  for (const char* reason : {"http request", "timeout", "unsupported protocol"}) {
    EXPECT_NE(failures.find(reason), std::string::npos) << reason << " in\n" << failures;
  }
  EXPECT_TRUE(lines[3].starts_with("\"GET /echo HTTP/1.1\" 200 ")) << lines[3];
}

}  // namespace

// Requests the extension serves on the I/O thread that read them: the same
// bytes on the wire as from a worker, over HTTP and HTTPS, and the rule that
// moves an action between the two.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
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

// Every action on a worker, or every action on the I/O thread from its first call.
const std::vector<std::string> kOnWorkers = {"--inline-limit-us", "0"};
const std::vector<std::string> kOnIoThread = {"--inline-limit-us", "1000000", "--inline-after", "0"};

std::unique_ptr<HostProcess> StartHost(const std::vector<std::string>& mode, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--extension", wire_test::EchoExtension(),
                                   "--write-timeout-ms", "2000", "--workers", "4", "--io-threads", "1"};
  args.insert(args.end(), mode.begin(), mode.end());
  args.insert(args.end(), extra.begin(), extra.end());
  auto host = std::make_unique<HostProcess>(args);
  EXPECT_GT(host->port(), 0) << host->first_line();
  return host;
}

std::string Pattern(size_t size) {
  std::string body(size, 'a');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  return body;
}

// One exchange: the bytes sent at once, the answers read back (HEAD: the
// header alone), and a pause before reading, for a client that reads late.
struct Exchange {
  const char* name;
  std::string request;
  int answers;
  bool head = false;
  int read_after_ms = 0;
};

std::vector<Exchange> Exchanges() {
  return {
      {"echo", Post("/echo?a=1", "x=1&y=2"), 1},
      {"body past the preloaded part", Post("/echo", Pattern(200 * 1024)), 1},
      {"chunked answer", Get("/stream"), 1},
      {"answer framed by the close", Get("/stream", "HTTP/1.0"), 1},
      {"bare body", Get("/bare"), 1},
      {"unanswered: the host's 404", Get("/nothing"), 1},
      {"head", "HEAD /echo HTTP/1.1\r\nHost: t\r\n\r\n", 1, true},
      {"variable", Get("/var?SERVER_PROTOCOL"), 1},
      {"pipelined", Post("/echo", "one") + Get("/nothing") + Get("/stream") + Post("/echo", "four"), 4},
      // 8 MB the client does not read for a while: the socket fills and the
      // rest waits in memory and spool, with a request behind it.
      {"long answer to a late reader", Get("/flood?1000") + Post("/echo", "after"), 2, false, 300},
  };
}

std::string Exchanged(const std::function<std::unique_ptr<Client>()>& connect, const Exchange& exchange) {
  auto client = connect();
  if (!client->Send(exchange.request)) return "<send failed>";
  if (exchange.read_after_ms) std::this_thread::sleep_for(std::chrono::milliseconds(exchange.read_after_ms));
  std::string answers;
  for (int i = 0; i < exchange.answers; ++i) answers += NoDate(client->ReadResponse(exchange.head)) + "\n--\n";
  return answers;
}

TEST(InlineWireTest, AnswersOnTheIoThreadAreTheWorkersBytes) {
  auto workers = StartHost(kOnWorkers);
  auto io_thread = StartHost(kOnIoThread);
  for (const Exchange& exchange : Exchanges()) {
    std::string expected = Exchanged([&] { return std::make_unique<Client>(workers->port()); }, exchange);
    std::string answer = Exchanged([&] { return std::make_unique<Client>(io_thread->port()); }, exchange);
    EXPECT_EQ(answer.size(), expected.size()) << exchange.name;
    EXPECT_TRUE(answer == expected) << exchange.name << "\n" << answer.substr(0, 400) << "\nexpected\n"
                                    << expected.substr(0, 400);
  }
}

TEST(InlineWireTest, AnswersOnTheIoThreadAreTheWorkersBytesOverTls) {
  fs::path folder = fs::path(testing::TempDir()) / ("vok-inline-tls-" + std::to_string(getpid()));
  fs::create_directories(folder);
  wire_test::MakeCertificate(folder, "host");
  std::vector<std::string> tls = {"--tls-cert", (folder / "host.crt").string(), "--tls-key",
                                  (folder / "host.key").string()};
  auto workers = StartHost(kOnWorkers, tls);
  auto io_thread = StartHost(kOnIoThread, tls);
  for (const Exchange& exchange : Exchanges()) {
    std::string expected = Exchanged([&] { return std::make_unique<TlsClient>(workers->port()); }, exchange);
    std::string answer = Exchanged([&] { return std::make_unique<TlsClient>(io_thread->port()); }, exchange);
    EXPECT_EQ(answer.size(), expected.size()) << exchange.name;
    EXPECT_TRUE(answer == expected) << exchange.name << "\n" << answer.substr(0, 400);
  }
  fs::remove_all(folder);
}

// The thread an action's call ran on, as the stand-in extension names it.
std::string ThreadOf(Client& client, const std::string& request) {
  if (!client.Send(request)) return "<send failed>";
  std::string answer = client.ReadResponse();
  return answer.substr(answer.find("\r\n\r\n") + 4);
}

TEST(InlineWireTest, AnActionRunsOnTheIoThreadAfterShortCallsAndLeavesItWithALongOne) {
  auto host = StartHost({"--inline-limit-us", "20000", "--inline-after", "3"});
  Client client(host->port());
  // Three short calls on workers, then on the I/O thread.
  for (const char* expected : {"vok-worker", "vok-worker", "vok-worker", "vok-io", "vok-io"}) {
    EXPECT_EQ(ThreadOf(client, Get("/thread")), expected);
  }
  // Every path counts for itself: /echo has not run yet.
  EXPECT_NE(ThreadOf(client, Get("/echo")).find("method=GET"), std::string::npos);
  // A call past the limit sends its action back to the workers, for three
  // short calls more. /slow and /thread are both outside the action paths,
  // so they share one count ("other").
  ASSERT_TRUE(client.Send(Get("/slow?60")));
  client.ReadResponse();
  for (const char* expected : {"vok-worker", "vok-worker", "vok-worker", "vok-io"}) {
    EXPECT_EQ(ThreadOf(client, Get("/thread")), expected);
  }
}

}  // namespace

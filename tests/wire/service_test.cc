// vok-httpd as a service: the admin listener, the metrics, readiness, the
// access log's reopening and refusals, and the service manager's messages.
#include <gtest/gtest.h>
#include <sys/un.h>

#include <algorithm>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/wire/host_harness.h"

namespace {

namespace fs = std::filesystem;
using wire_test::Client;
using wire_test::Get;
using wire_test::HostProcess;
using wire_test::Post;

// A scratch folder for one test, removed at its end.
class Scratch {
 public:
  // Name() is static and asks gtest for the running test, so a Scratch can be made only inside a
  // test body. Declare it before the host that uses it: locals are destroyed in reverse order, so
  // the host goes first and the folder after it.
  Scratch() : root_(fs::path(testing::TempDir()) / ("vok-service-" + std::to_string(getpid()) + "-" + Name())) {
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  ~Scratch() { fs::remove_all(root_); }
  const fs::path& root() const { return root_; }

 private:
  static std::string Name() { return testing::UnitTest::GetInstance()->current_test_info()->name(); }
  fs::path root_;
};

// A host with the stand-in extension and an admin listener on a free port.
struct AdminHost {
  // Writes a small settings file under the drive root's "c" folder before the host starts, because
  // /readyz reports ready only while that file can be read.
  explicit AdminHost(const Scratch& scratch, std::vector<std::string> extra = {}) {
    fs::path settings = scratch.root() / "c" / "VOK" / "VOK.Net" / "Config" / "VOK.Config";
    fs::create_directories(settings.parent_path());
    std::ofstream(settings) << "[VOK.FrameWork]\r\n";
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--admin-listen", "127.0.0.1:0",
                                     "--extension", wire_test::EchoExtension(), "--drive-root",
                                     scratch.root().string(), "--workers", "2"};
    // The extra flags go last, so a test can repeat one given above: a second --drive-root or
    // --workers takes the place of the first.
    args.insert(args.end(), extra.begin(), extra.end());
    process = std::make_unique<HostProcess>(args);
    std::string admin_line = process->NextLine();
    // Offset 19 is the length of the prefix just matched. If the line is anything else, admin_port
    // stays 0, which the tests check with ASSERT_GT.
    if (admin_line.starts_with("admin on 127.0.0.1:")) admin_port = std::stoi(admin_line.substr(19));
  }
  // The whole answer of `target` on the admin listener.
  std::string Admin(const std::string& target) const {
    Client client(admin_port);
    client.Send(Get(target));
    return client.ReadResponse();
  }
  // The value of the sample `series` in /metrics, or -1 when absent.
  double Sample(const std::string& series) const {
    std::string metrics = Admin("/metrics");
    // Matches the name from the start of its line to the space before the value, then skips those
    // two extra characters to reach the number.
    size_t at = metrics.find("\n" + series + " ");
    return at == std::string::npos ? -1 : std::stod(metrics.substr(at + series.size() + 2));
  }

  std::unique_ptr<HostProcess> process;
  int admin_port = 0;
};

// The admin listener sends no Date header, so its answers can be compared whole, without NoDate.
// The length is counted from the body: 3 for "ok\n".
std::string AdminAnswer(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nServer: vok-httpd\r\nContent-Type: text/plain; charset=utf-8\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A file that does not exist reads as an empty string, which lets a test poll for a log that has
// not been made yet.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// --- Admin listener --------------------------------------------------------

TEST(ServiceTest, HealthAndReadinessFollowTheSettingsFile) {
  Scratch scratch;
  AdminHost host(scratch);
  ASSERT_GT(host.admin_port, 0);
  EXPECT_EQ(host.Admin("/healthz"), AdminAnswer("200 OK", "ok\n"));
  EXPECT_EQ(host.Admin("/readyz"), AdminAnswer("200 OK", "ready\n"));

  // Without the settings file the host is alive but not ready; with it back, ready again.
  fs::path settings = scratch.root() / "c" / "VOK" / "VOK.Net" / "Config" / "VOK.Config";
  // The host is not restarted in this test, so each change in the answer shows that /readyz looks
  // at the disk again when asked.
  fs::rename(settings, settings.string() + ".away");
  EXPECT_EQ(host.Admin("/readyz"),
            AdminAnswer("503 Service Unavailable",
                        "cannot open settings file " + settings.string() + ": No such file or directory\n"));
  EXPECT_EQ(host.Admin("/healthz"), AdminAnswer("200 OK", "ok\n"));
  // Opening a folder for reading succeeds on Linux and only the read fails, hence a different
  // message from the one for the absent file.
  fs::create_directory(settings);  // a folder in its place cannot be read
  EXPECT_EQ(host.Admin("/readyz"),
            AdminAnswer("503 Service Unavailable",
                        "cannot read settings file " + settings.string() + ": Is a directory\n"));
  // The folder has to go first, since a file cannot be renamed over a directory.
  fs::remove(settings);
  fs::rename(settings.string() + ".away", settings);
  EXPECT_EQ(host.Admin("/readyz"), AdminAnswer("200 OK", "ready\n"));

  EXPECT_EQ(host.Admin("/nothing"), AdminAnswer("404 Not Found", "not found\n"));
  // The public address serves the extension's paths alone.
  Client client(host.process->port());
  client.Send(Get("/healthz"));
  EXPECT_TRUE(client.ReadResponse().starts_with("HTTP/1.1 404 Not Found\r\n"));
}

TEST(ServiceTest, AdminAnswersGetAndHeadOnly) {
  Scratch scratch;
  AdminHost host(scratch);
  Client client(host.admin_port);
  client.Send("HEAD /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
  std::string whole = AdminAnswer("200 OK", "ok\n");
  // A HEAD answer keeps the Content-Length of 3 but sends no body, so the expected text is the GET
  // answer without its last three bytes, "ok\n".
  EXPECT_EQ(client.ReadResponse(true), whole.substr(0, whole.size() - 3));  // the header alone
  client.Send(Post("/metrics", "x"));
  EXPECT_EQ(client.ReadResponse(),
            "HTTP/1.1 405 Method Not Allowed\r\nServer: vok-httpd\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Allow: GET, HEAD\r\nContent-Length: 18\r\nConnection: close\r\n\r\nonly GET and HEAD\n");
  EXPECT_TRUE(client.ClosedByServer());  // its body is not read
}

TEST(ServiceTest, ReadinessNamesAMissingDriveRoot) {
  Scratch scratch;
  // The host starts even though this folder is missing; the problem shows in /readyz, not in the
  // exit status.
  AdminHost host(scratch, {"--drive-root", (scratch.root() / "none").string()});
  EXPECT_EQ(host.Admin("/readyz"),
            AdminAnswer("503 Service Unavailable", "drive root " + (scratch.root() / "none").string() +
                                                        " is not a folder\n"));
}

TEST(ServiceTest, CountersMoveWithRequestsAndPassPromtool) {
  Scratch scratch;
  AdminHost host(scratch, {"--max-body", "100"});
  ASSERT_GT(host.admin_port, 0);
  const std::string ok = "vok_http_requests_total{action=\"other\",status=\"200\"}";
  // A pair of action and status has no sample until its first request, so it reads as absent (-1)
  // and not as 0.
  EXPECT_EQ(host.Sample(ok), -1);
  {
    Client client(host.process->port());
    for (int i = 0; i < 3; ++i) {
      client.Send(Post("/echo", "abcd"));
      client.ReadResponse();
    }
    client.Send(Post("/uploadxml", std::string(200, 'x')));  // over --max-body
    EXPECT_TRUE(client.ReadResponse().starts_with("HTTP/1.1 413 "));
  }
  {
    Client client(host.process->port());
    client.Send("NOT A REQUEST\r\n\r\n");
    EXPECT_TRUE(client.ReadResponse().starts_with("HTTP/1.1 400 "));
  }
  // Counting ends a moment after the answer reaches the client.
  for (int i = 0; i < 200 && host.Sample("vok_http_refusals_total{kind=\"bad_request\"}") != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(host.Sample(ok), 3);
  // A body refused before the path is looked at counts under "other".
  EXPECT_EQ(host.Sample("vok_http_requests_total{action=\"other\",status=\"413\"}"), 1);
  // Three echoes and the 413 make 4; the line that was not a request has no duration. Histogram
  // buckets are cumulative, so the +Inf bucket must equal the count.
  EXPECT_EQ(host.Sample("vok_http_request_duration_seconds_count{action=\"other\"}"), 4);
  EXPECT_EQ(host.Sample("vok_http_request_duration_seconds_bucket{action=\"other\",le=\"+Inf\"}"), 4);
  // Three bodies of 4 bytes. The 200 bytes of the refused upload are not added.
  EXPECT_EQ(host.Sample("vok_http_request_body_bytes_total"), 12);
  EXPECT_EQ(host.Sample("vok_http_refusals_total{kind=\"payload_too_large\"}"), 1);
  EXPECT_EQ(host.Sample("vok_http_refusals_total{kind=\"bad_request\"}"), 1);
  // Unlike the request counters, a refusal kind is listed from the start, so one that never
  // happened reads 0 and not -1.
  EXPECT_EQ(host.Sample("vok_http_refusals_total{kind=\"connection_limit\"}"), 0);

  // While a request runs it is in progress on an open connection.
  Client slow(host.process->port());
  slow.Send(Post("/slow?600", "x"));
  // Samples well after the request has reached a worker and well before /slow?600 ends. With two
  // workers and one request, nothing waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(host.Sample("vok_http_requests_in_progress"), 1);
  // At least 1, not exactly 1, because the host may not yet have dropped the earlier clients'
  // connections.
  EXPECT_GE(host.Sample("vok_http_connections_open"), 1);
  EXPECT_EQ(host.Sample("vok_http_requests_waiting_for_worker"), 0);
  EXPECT_TRUE(slow.ReadResponse().starts_with("HTTP/1.1 200 OK\r\n"));
  // The answer reaches the client a moment before the request is counted
  // as finished.
  for (int i = 0; i < 200 && host.Sample("vok_http_requests_in_progress") != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(host.Sample("vok_http_requests_in_progress"), 0);

  // The exposition passes the Prometheus checker.
  std::string answer = host.Admin("/metrics");
  ASSERT_NE(answer.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos);
  fs::path file = scratch.root() / "metrics.txt";
  // Drops the HTTP header, as promtool reads the bare exposition. The unnamed stream closes at the
  // end of the statement, so the file is complete before the command runs.
  std::ofstream(file) << answer.substr(answer.find("\r\n\r\n") + 4);
  // promtool must be on the PATH; without it the shell returns a failure and so does the test.
  // Both of its outputs go to the .out file, printed when the check fails.
  std::string command = "promtool check metrics < " + file.string() + " > " + file.string() + ".out 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << ReadFile(file.string() + ".out");
}

// A request whose body and answer reach 1 MiB has the heaps' free memory
// given back to the system once it ends; smaller ones do not.
TEST(ServiceTest, LargeAnswersHaveTheFreeMemoryGivenBack) {
  Scratch scratch;
  AdminHost host(scratch);
  ASSERT_GT(host.admin_port, 0);
  const std::string series = "vok_memory_give_backs_total";
  Client client(host.process->port());
  ASSERT_TRUE(client.Send(Get("/hold?100000,0")));
  EXPECT_TRUE(client.ReadResponse().starts_with("HTTP/1.1 200 OK\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(host.Sample(series), 0);
  ASSERT_TRUE(client.Send(Get("/hold?1048576,0")));
  EXPECT_TRUE(client.ReadResponse().starts_with("HTTP/1.1 200 OK\r\n"));
  // The give-back comes a moment after the answer.
  for (int i = 0; i < 200 && host.Sample(series) != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(host.Sample(series), 1);
}

// A chunked body refused as it comes counts by the reason it was refused
// for: past --max-body as too large, a bad chunk as a bad request.
TEST(ServiceTest, ChunkedBodiesRefusedAsTheyComeCountByTheirReason) {
  Scratch scratch;
  AdminHost host(scratch, {"--max-body", "100"});
  ASSERT_GT(host.admin_port, 0);
  const std::string head = "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* what;
    std::string body;
    std::string status_line;
    std::string kind;
  } cases[] = {
      {"past --max-body", "40\r\n" + std::string(64, 'x') + "\r\n40\r\n" + std::string(64, 'x') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large\r\n", "payload_too_large"},
      {"a chunk size that is no number", "4\r\nabcd\r\nzz\r\n", "HTTP/1.1 400 Bad Request\r\n", "bad_request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string series = "vok_http_refusals_total{kind=\"" + c.kind + "\"}";
    const double before = host.Sample(series);
    Client client(host.process->port());
    ASSERT_TRUE(client.Send(head + c.body));
    EXPECT_TRUE(client.ReadResponse().starts_with(c.status_line));
    EXPECT_EQ(host.Sample(series), before + 1);  // counted before the answer went
  }
  EXPECT_EQ(host.Sample("vok_http_refusals_total{kind=\"payload_too_large\"}"), 1);
  EXPECT_EQ(host.Sample("vok_http_refusals_total{kind=\"bad_request\"}"), 1);
}

// Statuses an extension may send that no counter has a slot for: counted
// as "other", never past the table, and the exposition stays valid.
TEST(ServiceTest, StatusesOf600AndMoreCountAsOther) {
  Scratch scratch;
  AdminHost host(scratch);
  ASSERT_GT(host.admin_port, 0);
  {
    Client client(host.process->port());
    // 599 is the highest status with a counter of its own; 600 and 999 share "other", which
    // therefore reaches 2. The client still receives each status as the extension sent it.
    for (const char* status : {"600", "999", "599"}) {
      client.Send(Get(std::string("/status?") + status));
      EXPECT_EQ(wire_test::NoDate(client.ReadResponse()),
                "HTTP/1.1 " + std::string(status) +
                    " Beyond\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nDate: *\r\nServer: vok-httpd\r\n\r\nok")
          << status;
    }
  }
  const std::string other = "vok_http_requests_total{action=\"other\",status=\"other\"}";
  for (int i = 0; i < 200 && host.Sample(other) != 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(host.Sample(other), 2);
  EXPECT_EQ(host.Sample("vok_http_requests_total{action=\"other\",status=\"599\"}"), 1);
  std::string answer = host.Admin("/metrics");
  fs::path file = scratch.root() / "metrics.txt";
  std::ofstream(file) << answer.substr(answer.find("\r\n\r\n") + 4);
  std::string command = "promtool check metrics < " + file.string() + " > " + file.string() + ".out 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << ReadFile(file.string() + ".out");
}

TEST(ServiceTest, WaitingForAWorkerIsCounted) {
  Scratch scratch;
  // One worker, so the second request can only queue behind the first.
  AdminHost host(scratch, {"--workers", "1"});
  Client first(host.process->port()), second(host.process->port());
  first.Send(Post("/slow?600", "x"));
  // Gives the first request time to take the worker before the second is sent. The samples come
  // about 300 ms in, while /slow?600 still holds it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  second.Send(Post("/slow?10", "y"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(host.Sample("vok_http_requests_waiting_for_worker"), 1);
  // In progress covers the running request and the waiting one alike.
  EXPECT_EQ(host.Sample("vok_http_requests_in_progress"), 2);
  first.ReadResponse();
  second.ReadResponse();
  EXPECT_EQ(host.Sample("vok_http_requests_waiting_for_worker"), 0);
}

// --- Access log ------------------------------------------------------------

TEST(ServiceTest, SighupReopensTheAccessLogAfterARename) {
  Scratch scratch;
  fs::path log = scratch.root() / "access.log";
  AdminHost host(scratch, {"--access-log", log.string()});
  Client client(host.process->port());
  client.Send(Get("/echo?before"));
  client.ReadResponse();
  // The answer may reach the client a moment before its log line is written.
  for (int i = 0; i < 500 && ReadFile(log.string()).find("before") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A rename does not touch the file the host has open: until the signal is handled, its lines
  // would still go to the renamed file.
  fs::rename(log, log.string() + ".1");
  kill(host.process->pid(), SIGHUP);
  // The log's return under its old name shows that the signal was handled. Sending the next
  // request sooner could put its line in the old file.
  for (int i = 0; i < 500 && !fs::exists(log); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  client.Send(Get("/echo?after"));
  client.ReadResponse();
  EXPECT_EQ(host.process->Stop(), 0);
  std::string old_text = ReadFile(log.string() + ".1");
  std::string new_text = ReadFile(log);
  EXPECT_NE(old_text.find("\"GET /echo?before HTTP/1.1\" 200 "), std::string::npos) << old_text;
  EXPECT_EQ(old_text.find("after"), std::string::npos) << old_text;
  EXPECT_NE(new_text.find("\"GET /echo?after HTTP/1.1\" 200 "), std::string::npos) << new_text;
  EXPECT_EQ(new_text.find("before"), std::string::npos) << new_text;
}

TEST(ServiceTest, TheHostsRefusalsAreLogged) {
  Scratch scratch;
  fs::path log = scratch.root() / "access.log";
  AdminHost host(scratch, {"--access-log", log.string(), "--max-connections", "1", "--max-body", "10"});
  // One connection at a time: each client waits until the host has closed the one before.
  auto settle = [&host] {
    // With --max-connections 1, a client that came before the last one was released would get the
    // 503 meant for the final step. Admin connections are not in this gauge, or it could not read
    // 0 while being asked.
    for (int i = 0; i < 500 && host.Sample("vok_http_connections_open") != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  {
    Client bad(host.process->port());
    bad.Send("NOT A REQUEST\r\n\r\n");
    bad.ReadResponse();
  }
  settle();
  {
    Client big(host.process->port());
    // A header of about 70 KB is more than the host accepts, which gives the 431 below.
    big.Send("GET / HTTP/1.1\r\nX: " + std::string(70 * 1024, 'a') + "\r\n\r\n");
    big.ReadResponse();
  }
  settle();
  {
    Client large(host.process->port());
    large.Send(Post("/echo", std::string(20, 'x')));
    large.ReadResponse();
  }
  settle();
  // Stays open and idle to use up the single connection, so the next client is turned away before
  // it sends anything.
  Client held(host.process->port());
  held.Send(Get("/echo"));
  held.ReadResponse();
  Client refused(host.process->port());
  EXPECT_TRUE(refused.ClosedByServer());
  EXPECT_EQ(host.process->Stop(), 0);

  std::vector<std::string> lines;
  std::istringstream in(ReadFile(log));
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find("] ") + 2));
  // The last two come from different threads, in either order.
  std::vector<std::string> expected = {
      "\"-\" 400 - \"-\" \"-\"",
      "\"-\" 431 - \"-\" \"-\"",
      "\"POST /echo HTTP/1.1\" 413 23 \"-\" \"-\"",
      "\"-\" 503 - \"-\" \"-\"",
      "\"GET /echo HTTP/1.1\" 200 " ,
  };
  ASSERT_EQ(lines.size(), expected.size()) << ReadFile(log);
  if (lines[3].starts_with("\"GET")) std::swap(lines[3], lines[4]);
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with(expected[i])) << i << ": " << ReadFile(log);
  // The lines above were cut after the time, so the client address at the start of the log is
  // checked here.
  EXPECT_EQ(ReadFile(log).substr(0, 10), "127.0.0.1 ");
}

// --- Service manager and start-up ------------------------------------------

TEST(ServiceTest, TellsTheServiceManagerWhenReadyAndWhenStopping) {
  Scratch scratch;
  fs::path path = scratch.root() / "notify";
  // A datagram socket keeps message boundaries, so each recv below returns one whole notification.
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  // The socket must be bound before the host starts, or there would be nothing to receive READY=1.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  auto receive = [fd] {
    pollfd p{fd, POLLIN, 0};
    char text[256] = {};
    // A message that never comes fails the comparison after 5 seconds and does not hang the test.
    if (poll(&p, 1, 5000) <= 0) return std::string("(nothing)");
    ssize_t n = recv(fd, text, sizeof text - 1, 0);
    return std::string(text, n > 0 ? static_cast<size_t>(n) : 0);
  };
  // The host process inherits the variable when it is started. It is removed straight after, so
  // hosts started by later tests do not report to this socket.
  setenv("NOTIFY_SOCKET", path.c_str(), 1);
  AdminHost host(scratch);
  unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(receive(), "READY=1");
  // Sends the signal without waiting for the exit, so the message can be checked before the status
  // is collected.
  kill(host.process->pid(), SIGTERM);
  EXPECT_EQ(receive(), "STOPPING=1");
  EXPECT_EQ(host.process->Wait(), 0);
  close(fd);
}

TEST(ServiceTest, ConfigurationFileProblemsStopStartUpWithStatus2) {
  Scratch scratch;
  fs::path conf = scratch.root() / "vok-httpd.conf";
  struct Case {
    std::string text;
    // A negative status means that the host must start and then stop with 0; any other value is
    // the exit status expected.
    int status;
  } cases[] = {
      {"listen = 127.0.0.1:0\nadmin-listen = none\nextension = " + wire_test::EchoExtension() + "\n", -1},
      {"listen = 127.0.0.1:0\nworkers = many\n", 2},
      {"listen = 127.0.0.1:0\nunknown = 1\n", 2},
  };
  for (const auto& c : cases) {
    // Opening the file for writing empties it, so each case replaces the one before. The stream is
    // closed before the host reads it.
    std::ofstream(conf) << c.text;
    HostProcess host({"--config", conf.string()});
    if (c.status < 0) {
      EXPECT_GT(host.port(), 0) << host.first_line();
      EXPECT_EQ(host.Stop(), 0);
    } else {
      EXPECT_EQ(host.Wait(), c.status) << c.text;
    }
  }
  // A configuration file that was named but does not exist ends the start with the same status as
  // a bad one.
  HostProcess missing({"--config", (scratch.root() / "absent.conf").string()});
  EXPECT_EQ(missing.Wait(), 2);
}

}  // namespace

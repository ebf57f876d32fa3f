// vok-httpd behind a proxy: the client address of X-Forwarded-For, taken
// from trusted proxies only.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/wire/host_harness.h"

namespace {

namespace fs = std::filesystem;
using wire_test::Client;
using wire_test::Get;
using wire_test::HostProcess;

TEST(ProxyTest, ForwardedClientIsTakenFromTrustedProxiesOnly) {
  fs::path log = fs::path(testing::TempDir()) / ("vok-proxy-" + std::to_string(getpid()) + ".log");
  fs::remove(log);
  HostProcess host({"--listen", "127.0.0.1:0", "--extension", wire_test::EchoExtension(), "--access-log",
                    log.string(), "--trusted-proxy", "127.0.0.1,127.0.0.3"});
  struct Case {
    const char* peer;
    std::string headers;
    const char* seen;
  };
  const Case cases[] = {
      {"127.0.0.1", "X-Forwarded-For: 192.0.2.7\r\n", "192.0.2.7"},
      // The proxy appends the address it saw: what came before is the client's say.
      {"127.0.0.1", "X-Forwarded-For: 10.9.9.9, 192.0.2.8\r\n", "192.0.2.8"},
      {"127.0.0.3", "X-Forwarded-For: 10.9.9.9\r\nX-Forwarded-For: 2001:db8::1\r\n", "2001:db8::1"},
      {"127.0.0.1", "X-Forwarded-For: 192.0.2.7, not-an-address\r\n", "127.0.0.1"},
      {"127.0.0.1", "", "127.0.0.1"},
      // From any other peer the header is ignored.
      {"127.0.0.2", "X-Forwarded-For: 192.0.2.9\r\n", "127.0.0.2"},
  };
  // Each case names itself in its User-Agent, so its log line is found
  // whatever order the lines were written in.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    Client client(host.port(), 5000, c.peer);
    ASSERT_TRUE(client.Send("GET /var?REMOTE_ADDR HTTP/1.1\r\nHost: t\r\nUser-Agent: case-" + std::to_string(i) +
                            "\r\n" + c.headers + "\r\n"));
    std::string answer = client.ReadResponse();
    EXPECT_TRUE(answer.ends_with(std::string("\r\n\r\n") + c.seen)) << c.peer << " " << c.headers << answer;
  }
  {
    Client plain(host.port());
    ASSERT_TRUE(plain.Send(Get("/var?HTTPS")));
    EXPECT_TRUE(plain.ReadResponse().ends_with("\r\n\r\noff"));
  }
  EXPECT_EQ(host.Stop(), 0);
  std::ifstream in(log);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), std::size(cases) + 1);  // and the plain request
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string tag = "\"case-" + std::to_string(i) + "\"";
    const auto line = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(tag); });
    ASSERT_NE(line, lines.end()) << tag;
    EXPECT_TRUE(line->starts_with(std::string(cases[i].seen) + " - - [")) << *line;
  }
  fs::remove(log);
}

}  // namespace

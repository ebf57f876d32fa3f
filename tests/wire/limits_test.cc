// The host's body limit as numbers on the wire, with the stand-in extension.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/wire/host_harness.h"

namespace {

using wire_test::Client;
using wire_test::HostProcess;
using wire_test::NoDate;

// `body` in chunks of at most `chunk` bytes, ended by the last chunk.
std::string Chunked(const std::string& body, size_t chunk) {
  std::string out;
  for (size_t i = 0; i < body.size(); i += chunk) {
    const std::string part = body.substr(i, chunk);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// A chunked body of exactly --max-body bytes reaches the extension whole, held
// in memory or read while the extension runs; one byte more is refused with
// 413 before the extension sees it.
TEST(LimitsWireTest, ChunkedBodyOfExactlyMaxBodyPassesAndOneMoreIs413) {
  const char k413[] =
      "HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain\r\nContent-Length: 23\r\n"
      "Date: *\r\nServer: vok-httpd\r\nConnection: close\r\n\r\n413 Payload Too Large\r\n";
  struct Case {
    const char* max_body;
    const char* buffer_body;
    size_t limit;
    size_t chunk;
  } cases[] = {
      {"100", "100", 100, 60},                  // read whole before a worker takes it
      {"300000", "100000", 300000, 70000},      // read through ReadClient
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_body);
    HostProcess host({"--listen", "127.0.0.1:0", "--extension", wire_test::EchoExtension(),
                      "--max-body", c.max_body, "--buffer-body", c.buffer_body});
    ASSERT_GT(host.port(), 0) << host.first_line();
    const std::string head = "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";

    Client at_limit(host.port());
    ASSERT_TRUE(at_limit.Send(head + Chunked(std::string(c.limit, 'x'), c.chunk)));
    const std::string answer = at_limit.ReadResponse();
    const std::string n = std::to_string(c.limit);
    EXPECT_NE(answer.find("\nlength=" + n + "\ntotal=" + n + "\nread=" + n + "\n"),
              std::string::npos)
        << answer;

    Client over(host.port());
    ASSERT_TRUE(over.Send(head + Chunked(std::string(c.limit + 1, 'x'), c.chunk)));
    EXPECT_EQ(NoDate(over.ReadResponse()), k413);
  }
}

}  // namespace

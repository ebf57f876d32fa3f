// vok-httpd over real sockets, with the stand-in extension.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include "tests/wire/host_harness.h"

namespace {

using wire_test::Client;
using wire_test::EchoAnswer;
using wire_test::EchoBody;
using wire_test::FloodAnswer;
using wire_test::Get;
using wire_test::HostProcess;
using wire_test::NoDate;
using wire_test::Post;
using wire_test::Unchunked;

// Starts the host with deadlines short enough for tests to reach. `extra` goes after the defaults,
// so a test that passes "--workers 1" gives that flag twice and relies on the later value
// counting. Port 0 lets the kernel pick a free port, which HostProcess reads from the first output
// line. The check is EXPECT because gtest's ASSERT macros can't be used in a function that returns
// a value.
std::unique_ptr<HostProcess> StartHost(std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--extension", wire_test::EchoExtension(),
                                   "--header-timeout-ms", "500", "--body-timeout-ms", "500",
                                   "--idle-timeout-ms", "1000", "--write-timeout-ms", "1000",
                                   "--workers", "4"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto host = std::make_unique<HostProcess>(args);
  EXPECT_GT(host->port(), 0) << host->first_line();
  return host;
}

// The echo extension's digest of a body longer than 200 bytes.
std::string Digest(const std::string& body) {
  // The start value, the multiplier and the format must equal those in the extension's Digest, or
  // each comparison of a long body fails. The extension returns bodies of up to 200 bytes as they
  // are, while this one hashes whatever it gets, so call it only for longer ones. The product
  // wraps modulo 2^64 on both sides.
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : body) h = (h ^ c) * 1099511628211ull;
  char text[32];
  std::snprintf(text, sizeof text, "fnv:%016llx", static_cast<unsigned long long>(h));
  return text;
}

// The byte at index i is letter i % 26, so index 27 is 'b'. A dropped, repeated or swapped piece
// therefore changes the content or the length, which a body of one repeated letter could hide.
std::string Pattern(size_t size) {
  std::string body(size, 'a');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  return body;
}

// The form to compare with after NoDate, which has put "*" in the Date line. The length 15 is the
// 13 characters of "404 Not Found" plus the line end. There is no "Connection: close" here: tests
// go on to use the same connection after this answer.
const char kNotFound[] =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 15\r\n"
    "Date: *\r\nServer: vok-httpd\r\n\r\n404 Not Found\r\n";

// --- The answer on the wire ------------------------------------------------

TEST(HostWireTest, AnswerGoesOutAsTheExtensionWroteIt) {
  // The extension supplies the status, Content-Type and Content-Length; Date and Server come from
  // the host, after the extension's own lines. The query arrives as sent, "a=1&b" with its
  // valueless second name.
  auto host = StartHost();
  Client client(host->port());
  ASSERT_TRUE(client.Send(Post("/echo?a=1&b", "x=1&y=2")));
  EXPECT_EQ(NoDate(client.ReadResponse()), EchoAnswer(EchoBody("POST", "/echo", "a=1&b", "x=1&y=2")));
}

TEST(HostWireTest, RequestPathUnderTheMountPrefix) {
  auto host = StartHost({"--mount", "/vok/vokmobile.dll"});
  // The cases fix how the prefix is matched: letter case doesn't count, %6F is decoded to 'o', an
  // absolute target is cut to its path, and the prefix must end where a path segment ends, so
  // "vokmobile.dllx" is outside. "/nothing" under the prefix does reach the extension, which
  // refuses it, and the client sees the same 404 as for a path outside.
  struct Case {
    std::string target;
    std::string path;  // empty: the host's 404
  } cases[] = {
      {"/vok/vokmobile.dll/echo", "/echo"},
      {"/VOK/VokMobile.dll/echo?q=1", "/echo"},
      {"/vok/vokmobile.dll/ech%6F", "/echo"},
      {"http://t/vok/vokmobile.dll/echo", "/echo"},
      {"/vok/vokmobile.dllx/echo", ""},
      {"/echo", ""},
      {"/vok/vokmobile.dll/nothing", ""},
  };
  for (const auto& c : cases) {
    Client client(host->port());
    ASSERT_TRUE(client.Send(Get(c.target)));
    std::string answer = NoDate(client.ReadResponse());
    if (c.path.empty()) {
      EXPECT_EQ(answer, kNotFound) << c.target;
    } else {
      // The line ends on both sides make this match the whole path line, so a path with the prefix
      // still on it, or with something after "/echo", doesn't pass.
      EXPECT_NE(answer.find("\npath=" + c.path + "\n"), std::string::npos) << c.target << "\n" << answer;
    }
  }
}

TEST(HostWireTest, ServerVariables) {
  auto host = StartHost();
  struct Case {
    std::string request;
    std::string value;
  } cases[] = {
      {Get("/var?SERVER_PROTOCOL"), "HTTP/1.1"},
      {Get("/var?SERVER_PROTOCOL", "HTTP/1.0"), "HTTP/1.0"},
      {Get("/var?REQUEST_METHOD"), "GET"},
      {Get("/var?QUERY_STRING"), "QUERY_STRING"},
      {Get("/var?CONTENT_LENGTH"), "0"},
      {Get("/var?REMOTE_ADDR"), "127.0.0.1"},
      {"GET /var?HTTP_X_DEVICE_ID HTTP/1.1\r\nHost: t\r\nX-Device-Id: a1\r\n\r\n", "a1"},
      {"GET /var?CONTENT_TYPE HTTP/1.1\r\nHost: t\r\nContent-Type: text/x\r\n\r\n", "text/x"},
      {Get("/var?NO_SUCH_THING"), "<none>"},
  };
  for (const auto& c : cases) {
    Client client(host->port());
    ASSERT_TRUE(client.Send(c.request));
    std::string answer = client.ReadResponse();
    // The blank line before the value makes this a comparison of the entire body, so "10" would
    // not pass for "0".
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + c.value)) << c.request << "\n" << answer;
  }
}

TEST(HostWireTest, NoMatchIsTheHostsNotFoundAndKeepsTheConnection) {
  auto host = StartHost();
  Client client(host->port());
  // The extension returns HSE_STATUS_ERROR for this path without having written anything, so the
  // host is still free to send an answer of its own. The second request on the same client shows
  // that the connection outlived it.
  ASSERT_TRUE(client.Send(Get("/nothing")));
  EXPECT_EQ(NoDate(client.ReadResponse()), kNotFound);
  ASSERT_TRUE(client.Send(Get("/echo")));
  EXPECT_EQ(NoDate(client.ReadResponse()), EchoAnswer(EchoBody("GET", "/echo", "", "")));
}

TEST(HostWireTest, BadPathsAreRefused) {
  auto host = StartHost();
  Client client(host->port());
  // %00 decodes to a NUL byte, which would end the C string the extension gets as its path. Unlike
  // k400, the expected answer has no "Connection: close": the request's framing was sound, so its
  // end is known.
  ASSERT_TRUE(client.Send(Get("/ec%00ho")));
  EXPECT_EQ(NoDate(client.ReadResponse()),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 17\r\n"
            "Date: *\r\nServer: vok-httpd\r\n\r\n400 Bad Request\r\n");
}

TEST(HostWireTest, AnswerWithoutLengthIsChunkedOn11AndClosedOn10) {
  auto host = StartHost();
  {
    Client client(host->port());
    ASSERT_TRUE(client.Send(Get("/stream")));
    // The three writes may be chunked in more than one way, so Unchunked joins them before the
    // comparison. ReadResponse stops at the last chunk and not at a close, which lets the next
    // request use this connection.
    EXPECT_EQ(Unchunked(NoDate(client.ReadResponse())),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: *\r\nServer: vok-httpd\r\n"
              "Transfer-Encoding: chunked\r\n\r\none\r\ntwo\r\nthree\r\n");
    // The connection goes on after the last chunk.
    ASSERT_TRUE(client.Send(Get("/nothing")));
    EXPECT_EQ(NoDate(client.ReadResponse()), kNotFound);
  }
  {
    Client client(host->port());
    // HTTP/1.0 has no chunked coding, so the end of the connection marks the end of the body.
    // ReadResponse finds neither a length nor chunks and reads until the close.
    ASSERT_TRUE(client.Send(Get("/stream", "HTTP/1.0")));
    EXPECT_EQ(NoDate(client.ReadResponse()),
              "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nDate: *\r\nServer: vok-httpd\r\n"
              "Connection: close\r\n\r\none\r\ntwo\r\nthree\r\n");
  }
}

TEST(HostWireTest, LongAnswerToALateReaderArrivesWhole) {
  // 8 MB of chunks while the client reads nothing for a while: the socket
  // buffer fills in the middle of a write and the rest has to wait for the
  // client. Every byte still arrives once, in order, and the pipelined
  // request behind it gets its answer.
  auto host = StartHost();
  Client client(host->port());
  // The flood is 1000 writes of 8192 bytes, 8192000 in all. The second request is already queued
  // behind it, so a byte too many or too few in the flood would also spoil the answer that
  // follows.
  ASSERT_TRUE(client.Send(Get("/flood?1000") + Post("/echo", "ok")));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string expected = FloodAnswer(1000);
  std::string answer = Unchunked(NoDate(client.ReadResponse()));
  EXPECT_EQ(answer.size(), expected.size());
  // Compared inside EXPECT_TRUE, so that a failure prints the first 300 bytes and not two texts of
  // 8 MB.
  EXPECT_TRUE(answer == expected) << answer.substr(0, 300);
  EXPECT_EQ(NoDate(client.ReadResponse()), EchoAnswer(EchoBody("POST", "/echo", "", "ok")));
}

TEST(HostWireTest, BodyWithoutHeaderCallGetsBare200) {
  auto host = StartHost();
  Client client(host->port());
  // /bare calls WriteClient without sending a header first. The host then makes up the status
  // line, and since the extension named no type, the answer has no Content-Type.
  ASSERT_TRUE(client.Send(Get("/bare")));
  EXPECT_EQ(Unchunked(NoDate(client.ReadResponse())),
            "HTTP/1.1 200 OK\r\nDate: *\r\nServer: vok-httpd\r\nTransfer-Encoding: chunked\r\n\r\nbare");
}

TEST(HostWireTest, HeadSendsTheHeaderOnly) {
  auto host = StartHost();
  Client client(host->port());
  // The extension writes its body for HEAD as for GET, and the host has to drop it while keeping
  // the Content-Length that a GET would have had.
  ASSERT_TRUE(client.Send("HEAD /echo HTTP/1.1\r\nHost: t\r\n\r\n"));
  std::string text = EchoBody("HEAD", "/echo", "", "");
  EXPECT_EQ(NoDate(client.ReadResponse(true)),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(text.size()) +
                "\r\nDate: *\r\nServer: vok-httpd\r\n\r\n");
  // Body bytes sent by mistake after the HEAD answer would be read here, ahead of this status
  // line, and break the comparison.
  ASSERT_TRUE(client.Send(Get("/nothing")));
  EXPECT_EQ(NoDate(client.ReadResponse()), kNotFound);
}

// --- Keep-alive, pipelining, request bodies --------------------------------

TEST(HostWireTest, PipelinedRequestsAreAnsweredInOrder) {
  auto host = StartHost();
  Client client(host->port());
  // The first is slow, so a later answer that overtook it would show.
  ASSERT_TRUE(client.Send(Post("/slow?150", "first") + Get("/nothing") + Post("/echo", "third") +
                          "GET /echo HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(NoDate(client.ReadResponse()), EchoAnswer(EchoBody("POST", "/slow", "150", "first")));
  EXPECT_EQ(NoDate(client.ReadResponse()), kNotFound);
  EXPECT_EQ(NoDate(client.ReadResponse()), EchoAnswer(EchoBody("POST", "/echo", "", "third")));
  std::string last = client.ReadResponse();
  EXPECT_NE(last.find("\r\nConnection: close\r\n"), std::string::npos) << last;
  // True only if the connection ends with no bytes left over, so it also shows that nothing
  // followed the fourth answer.
  EXPECT_TRUE(client.ClosedByServer());
}

// A read that drains the socket waits for the next readiness event: each
// later byte must wake it, whether it comes while no read waits (during a
// slow answer) or in pieces after a pause.
TEST(HostWireTest, KeepAliveRequestsThatArriveLaterOrInPiecesAreRead) {
  auto host = StartHost();
  Client client(host->port());
  const std::string next = Post("/echo", "second");
  struct Case {
    const char* name;
    std::vector<size_t> cuts;  // where the request is cut, each piece after a pause
  } cases[] = {
      {"whole", {}},
      {"in the request line", {3}},
      {"in the header", {30}},
      {"before the body", {next.size() - 6}},
      {"in the body, then byte by byte", {next.size() - 4, next.size() - 2, next.size() - 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sent while the extension answers the first: no read waits then.
    ASSERT_TRUE(client.Send(Post("/slow?100", "first")));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    size_t from = 0;
    for (size_t cut : c.cuts) {
      ASSERT_TRUE(client.Send(next.substr(from, cut - from)));
      from = cut;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    if (c.cuts.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_TRUE(client.Send(next.substr(from)));
    EXPECT_EQ(NoDate(client.ReadResponse()), EchoAnswer(EchoBody("POST", "/slow", "100", "first")));
    EXPECT_EQ(NoDate(client.ReadResponse()), EchoAnswer(EchoBody("POST", "/echo", "", "second")));
  }
  // A burst longer than one read: a read that fills its buffer has not
  // drained the socket, and no event will come for what is left.
  const std::string body(3000, 'b');
  ASSERT_TRUE(client.Send(Post("/echo", body) + Post("/echo", body) + Post("/echo", body)));
  for (int i = 0; i < 3; ++i) {
    std::string answer = client.ReadResponse();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << i << answer;
    EXPECT_NE(answer.find("\nread=3000\nbody=" + Digest(body) + "\n"), std::string::npos) << i << answer;
  }
}

TEST(HostWireTest, ExpectContinueComesBeforeTheBody) {
  auto host = StartHost();
  Client client(host->port());
  // Only the header goes out at first. The body is held back until the interim answer is read, so
  // a host that waited for the body before answering would run into its body deadline.
  ASSERT_TRUE(client.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_EQ(client.ReadResponse(), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(client.Send("hello"));
  EXPECT_EQ(NoDate(client.ReadResponse()), EchoAnswer(EchoBody("POST", "/echo", "", "hello")));
}

TEST(HostWireTest, ChunkedBodyIsDechunkedWithItsLength) {
  auto host = StartHost();
  Client client(host->port());
  // The two chunks carry 5 and 6 bytes, and ";ext=1" is an extension that must not reach the body.
  // EchoBody expects 11 as CONTENT_LENGTH, as the total and as the count read, although the
  // request announced no length.
  ASSERT_TRUE(client.Send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n"));
  EXPECT_EQ(NoDate(client.ReadResponse()), EchoAnswer(EchoBody("POST", "/echo", "", "hello world")));
}

TEST(HostWireTest, LargeBodiesPassThroughReadClient) {
  // Above --buffer-body the rest of the body is read from the socket.
  auto host = StartHost({"--buffer-body", "100000"});
  // 307207 bytes, a size that is no multiple of the 70000-byte chunks: four full chunks (11170 in
  // hex) and a last one of 27207 bytes (6a47). The body is well above the 100000 of --buffer-body
  // in both framings.
  std::string body = Pattern(300 * 1024 + 7);
  std::string digest = Digest(body);
  std::string chunked;
  for (size_t i = 0; i < body.size(); i += 70000) {
    std::string part = body.substr(i, 70000);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    chunked += size + part + "\r\n";
  }
  chunked += "0\r\n\r\n";

  Client client(host->port());
  ASSERT_TRUE(client.Send(Post("/echo", body)));
  std::string answer = client.ReadResponse();
  EXPECT_NE(answer.find("\nread=" + std::to_string(body.size()) + "\nbody=" + digest + "\n"), std::string::npos)
      << answer;
  ASSERT_TRUE(client.Send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked));
  answer = client.ReadResponse();
  EXPECT_NE(answer.find("\nlength=" + std::to_string(body.size()) + "\ntotal=" + std::to_string(body.size()) +
                        "\nread=" + std::to_string(body.size()) + "\nbody=" + digest + "\n"),
            std::string::npos)
      << answer;
  // A body the extension leaves unread is skipped; the next request still parses.
  ASSERT_TRUE(client.Send(Post("/unread", body) + Get("/nothing")));
  EXPECT_TRUE(client.ReadResponse().ends_with("\r\n\r\nunread\n"));
  EXPECT_EQ(NoDate(client.ReadResponse()), kNotFound);
}

TEST(HostWireTest, OversizedBodyGets413BeforeTheExtension) {
  auto host = StartHost({"--max-body", "100"});
  const char k413[] =
      "HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain\r\nContent-Length: 23\r\n"
      "Date: *\r\nServer: vok-httpd\r\nConnection: close\r\n\r\n413 Payload Too Large\r\n";
  {
    Client client(host->port());
    // The announced 101 bytes are one over the bound, and no body byte is sent. The host has to
    // decide from the header alone, before it invites the body with a 100.
    ASSERT_TRUE(client.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 101\r\nExpect: 100-continue\r\n\r\n"));
    EXPECT_EQ(NoDate(client.ReadResponse()), k413);  // no "100 Continue" first
    EXPECT_TRUE(client.ClosedByServer());
  }
  {
    Client client(host->port());
    std::string chunk(60, 'x');
    // No length is announced here, so the bound can only be met while the chunks come in: 3c is
    // 60, and the second chunk brings the total to 120, past 100.
    ASSERT_TRUE(client.Send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3c\r\n" + chunk +
                            "\r\n3c\r\n" + chunk + "\r\n0\r\n\r\n"));
    EXPECT_EQ(NoDate(client.ReadResponse()), k413);
  }
  {
    Client client(host->port());
    // Exactly 100 bytes pass: the bound itself is still allowed.
    ASSERT_TRUE(client.Send(Post("/echo", std::string(100, 'x'))));
    EXPECT_NE(client.ReadResponse().find("\nread=100\n"), std::string::npos);
  }
}

TEST(HostWireTest, AmbiguousFramingIs400) {
  auto host = StartHost();
  // In each case two readers could disagree on where the body ends, or the coding is one the host
  // doesn't take. Two Content-Length lines are refused even when they agree, and the order of the
  // two framing headers makes no difference.
  const char* cases[] = {
      "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n",
      "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n",
      "Content-Length: 5\r\nContent-Length: 5\r\n",
      "Content-Length: 5\r\nContent-Length: 6\r\n",
      "Content-Length: 5, 6\r\n",
      "Transfer-Encoding: gzip\r\n",
      "Transfer-Encoding: gzip, chunked\r\n",
      "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
  };
  for (const char* headers : cases) {
    Client client(host->port());
    ASSERT_TRUE(client.Send(std::string("POST /echo HTTP/1.1\r\nHost: t\r\n") + headers + "\r\nhello"));
    std::string answer = client.ReadResponse();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << headers << answer;
    // The close is part of the rule. Without a known body length the host can't tell whether
    // "hello" is a body or the start of the next request, so it must not read on.
    EXPECT_TRUE(client.ClosedByServer()) << headers;
  }
}

// The 400 for a request whose end can't be trusted, hence the "Connection: close".
// BadPathsAreRefused expects the same answer without that line.
const char k400[] =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 17\r\n"
    "Date: *\r\nServer: vok-httpd\r\nConnection: close\r\n\r\n400 Bad Request\r\n";
const char k503[] =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 25\r\n"
    "Date: *\r\nServer: vok-httpd\r\nConnection: close\r\n\r\n503 Service Unavailable\r\n";

TEST(HostWireTest, BadHostOrFramingIs400AndTheClose) {
  auto host = StartHost();
  const std::string chunked = "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The 17 digits of "10000000000000000" are 2^64, which would wrap to 0 in a 64-bit integer and
  // look like the last chunk. The two cases with 70000 letters show that chunk extensions and
  // trailers are bounded too, though neither is part of the body.
  struct Case {
    const char* what;
    std::string request;
  } cases[] = {
      {"HTTP/1.1 without Host", "GET /echo HTTP/1.1\r\n\r\n"},
      {"two Host lines", "GET /echo HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"},
      {"folded Content-Length", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length:\r\n 5\r\n\r\nhello"},
      {"folded Transfer-Encoding",
       "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding:\r\n chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
      {"chunk size not hex", chunked + "zz\r\nhello\r\n0\r\n\r\n"},
      {"chunk size past 64 bits", chunked + "10000000000000000\r\nhello\r\n0\r\n\r\n"},
      {"chunk extension past the header limit", chunked + "5;x=" + std::string(70000, 'a') + "\r\nhello\r\n0\r\n\r\n"},
      {"trailer past the header limit", chunked + "5\r\nhello\r\n0\r\nX-T: " + std::string(70000, 'a') + "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    Client client(host->port());
    // The result is not checked, because the host may answer and close before it has taken all of
    // a long request. What counts is the answer read next.
    client.Send(c.request);
    EXPECT_EQ(NoDate(client.ReadResponse()), k400) << c.what;
    EXPECT_TRUE(client.ClosedByServer()) << c.what;
  }
  // HTTP/1.0 needs no Host.
  Client client(host->port());
  ASSERT_TRUE(client.Send("GET /echo HTTP/1.0\r\n\r\n"));
  EXPECT_TRUE(client.ReadResponse().starts_with("HTTP/1.0 200 OK\r\n"));
}

TEST(HostWireTest, ChunkedBodyFromHttp10EndsTheConnection) {
  auto host = StartHost();
  Client client(host->port());
  // The body is decoded as usual, but the connection ends in spite of the "keep-alive" the client
  // asked for.
  ASSERT_TRUE(client.Send("POST /echo HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "5\r\nhello\r\n0\r\n\r\n"));
  std::string text = EchoBody("POST", "/echo", "", "hello");
  EXPECT_EQ(NoDate(client.ReadResponse()),
            "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(text.size()) +
                "\r\nDate: *\r\nServer: vok-httpd\r\nConnection: close\r\n\r\n" + text);
  EXPECT_TRUE(client.ClosedByServer());
}

TEST(HostWireTest, EndOfAChunkedBodyArrivingByteByByte) {
  auto host = StartHost();
  const std::string head = "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    // What the client sends after the header, one write each. The cuts fall between a CR and its
    // LF, before and inside the final empty line, and inside chunk data, so the host's parser has
    // to keep its place across reads.
    std::vector<std::string> pieces;
    std::string body;
  } cases[] = {
      {{"0\r\n", "\r", "\n"}, ""},
      {{"0", "\r", "\n", "\r", "\n"}, ""},
      {{"5\r\nhello\r\n", "0\r\n", "\r", "\n"}, "hello"},
      {{"5\r\nhel", "lo", "\r", "\n0\r\n\r", "\n"}, "hello"},
  };
  for (const auto& c : cases) {
    Client client(host->port());
    ASSERT_TRUE(client.Send(head));
    for (const auto& piece : c.pieces) {
      // The pause lets the host read each piece before the next arrives; sent back to back, they
      // could be joined into one read. Five pieces take about 150 ms, well within the 500 ms body
      // deadline.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      ASSERT_TRUE(client.Send(piece));
    }
    EXPECT_EQ(NoDate(client.ReadResponse()), EchoAnswer(EchoBody("POST", "/echo", "", c.body))) << c.body;
  }
}

// --- Memory: buffers, budget, spool ----------------------------------------

TEST(HostWireTest, BodiesPastTheMemoryBudgetAreSpooled) {
  // Bodies up to 1 MB would stay in memory, but the server may buffer only
  // 300 kB in all: the rest of each body goes to the spool, unchanged.
  auto host = StartHost({"--memory-budget", "300000", "--buffer-body", "1000000"});
  // Four clients at once bring 2.8 MB against a budget of 300000 bytes, and a single body of
  // 700000 is already more than the budget holds.
  std::string body = Pattern(700000);
  std::string chunked;
  for (size_t i = 0; i < body.size(); i += 100000) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", std::min<size_t>(100000, body.size() - i));
    chunked += size + body.substr(i, 100000) + "\r\n";
  }
  chunked += "0\r\n\r\n";
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < 4; ++i) {
    // `i` is captured by value since the loop changes it. The rest is captured by reference, which
    // holds because `host`, `body` and `chunked` are declared before `answers` and outlive its
    // futures.
    answers.push_back(std::async(std::launch::async, [&, i] {
      Client client(host->port());
      // Odd clients announce the length, even ones send seven chunks of 100000 bytes, so both ways
      // of reading a body compete for the same budget.
      client.Send(i % 2 ? Post("/echo", body)
                        : "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked);
      return client.ReadResponse();
    }));
  }
  for (auto& a : answers) {
    std::string answer = a.get();
    EXPECT_NE(answer.find("\ntotal=700000\nread=700000\nbody=" + Digest(body) + "\n"), std::string::npos) << answer;
  }
}

TEST(HostWireTest, WhatNoBudgetCanTakeIs503) {
  struct Case {
    const char* what;
    std::vector<std::string> flags;
    std::string request;
  } cases[] = {
      {"header past the memory budget", {"--memory-budget", "20000"},
       "GET /echo HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(30000, 'p') + "\r\n\r\n"},
      {"body past the spool budget", {"--buffer-body", "1000", "--spool-budget", "100000"},
       Post("/echo", Pattern(200000))},
      {"spool folder missing", {"--buffer-body", "1000", "--spool-dir", "/nonexistent/spool"},
       Post("/echo", Pattern(5000))},
  };
  for (const auto& c : cases) {
    // Each case needs its own host, since the budgets and the spool folder are set by flags at the
    // start.
    auto host = StartHost(c.flags);
    Client client(host->port());
    client.Send(c.request);
    EXPECT_EQ(NoDate(client.ReadResponse()), k503) << c.what;
    // What fits is still served.
    Client other(host->port());
    // Two bytes stay below --buffer-body, so this request needs no spool and is served even where
    // the spool folder is missing.
    ASSERT_TRUE(other.Send(Post("/echo", "ok")));
    EXPECT_EQ(NoDate(other.ReadResponse()), EchoAnswer(EchoBody("POST", "/echo", "", "ok"))) << c.what;
  }
}

// An answer the extension writes at once is memory it holds until it
// returns: beside one that holds most of the budget, a second one waits for
// memory, and gets it when the first returns in time, or 503 after the wait.
TEST(HostWireTest, TheExtensionsLargeAnswersCountAgainstTheMemoryBudget) {
  // The answers of 1500000 and 1000000 bytes together pass the budget of 2000000, though each fits
  // alone. Two of the four workers run them side by side, so memory and not a worker is what the
  // second one waits for.
  auto host = StartHost({"--memory-budget", "2000000", "--write-timeout-ms", "10000"});
  struct Case {
    const char* what;
    // The second request starts about 300 ms after the first, so it has to wait about 700 ms in
    // one case and 3200 ms in the other. The host's limit on that wait must lie between the two.
    int first_holds_ms;
    bool second_served;
  } cases[] = {
      {"the first returns within the wait", 1000, true},
      {"the first holds past the wait", 3500, false},
  };
  for (const Case& c : cases) {
    Client first(host->port(), 10000);
    ASSERT_TRUE(first.Send(Get("/hold?1500000," + std::to_string(c.first_holds_ms))));
    // The first answer is read in the background while its request is still held. The memory then
    // stays taken because the extension has not returned, and not because the client is slow to
    // read.
    auto first_answer = std::async(std::launch::async, [&] { return first.ReadResponse(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the first holds its answer
    Client second(host->port(), 10000);
    ASSERT_TRUE(second.Send(Get("/hold?1000000,0")));
    EXPECT_EQ(NoDate(second.ReadResponse()),
              c.second_served ? EchoAnswer(std::string(1000000, 'h')) : std::string(k503))
        << c.what;
    EXPECT_EQ(NoDate(first_answer.get()), EchoAnswer(std::string(1500000, 'h'))) << c.what;
  }
}

// A write of the extension past the whole memory budget holds all of the
// budget its own request leaves rather than more than the budget has: it is
// served once nothing else holds memory.
TEST(HostWireTest, AnAnswerLargerThanTheWholeMemoryBudgetIsServed) {
  auto host = StartHost({"--memory-budget", "1000000"});
  struct Case {
    const char* what;
    std::string request;
  } cases[] = {
      {"without a body", Get("/hold?1500000,0")},
      {"after a form body, as the store's listings come", Post("/hold?1500000,0", "loja=VELDOR&mask=*.xml")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Client client(host->port(), 10000);
    ASSERT_TRUE(client.Send(c.request));
    const std::string answer = NoDate(client.ReadResponse());
    EXPECT_TRUE(answer == EchoAnswer(std::string(1500000, 'h'))) << answer.substr(0, 200);
  }
}

// The writes of an answer of unknown length are gathered into one chunk
// only in memory the budget grants; when it grants none, each write goes
// out as a chunk of its own.
TEST(HostWireTest, AnswerChunksAreGatheredOnlyInMemoryTheBudgetGrants) {
  const std::string write = std::string(8192, 'f') + "\r\n";
  struct Case {
    const char* what;
    std::vector<std::string> flags;
    std::string body;  // the chunks as sent
  } cases[] = {
      {"the budget grants a chunk", {}, "8000\r\n" + std::string(32768, 'f') + "\r\n0\r\n\r\n"},
      {"the budget is smaller than a chunk", {"--memory-budget", "200000"},
       "2000\r\n" + write + "2000\r\n" + write + "2000\r\n" + write + "2000\r\n" + write + "0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto host = StartHost(c.flags);
    Client client(host->port());
    ASSERT_TRUE(client.Send(Get("/flood?4")));
    const std::string answer = NoDate(client.ReadResponse());
    const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
    EXPECT_TRUE(body == c.body) << body.size() << " bytes: " << body.substr(0, 12);
  }
}

// Spooled bodies whose clients stall in the middle of a step to the spool
// keep no step of memory while they wait: under a budget that three such
// steps would fill, eight of them leave room for each other's bytes and for
// a device's upload.
TEST(HostWireTest, StalledSpooledBodiesLeaveTheMemoryBudgetToOthers) {
  // Built without StartHost, whose 500 ms body deadline would cut off the first stalled clients
  // while the later ones are still being set up, which alone takes 800 ms.
  auto host = std::make_unique<HostProcess>(std::vector<std::string>{
      "--listen", "127.0.0.1:0", "--extension", wire_test::EchoExtension(), "--memory-budget", "262144",
      "--buffer-body", "1000", "--workers", "4"});
  ASSERT_GT(host->port(), 0) << host->first_line();
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < 8; ++i) {
    // One step and part of the next, then nothing: each is at its stall
    // before the next begins.
    stalled.push_back(std::make_unique<Client>(host->port(), 300));
    ASSERT_TRUE(stalled.back()->Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 4000000\r\n\r\n" +
                                     Pattern(100000)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // 31 bytes of fields and 4000 of content, 4031 in all. That is above the 1000 of --buffer-body,
  // so the upload can't pass merely as a small body, and above 200, so the extension answers with
  // a digest.
  const std::string batch = "loja=VELDOR&tag=TM0001&xmldata=" + Pattern(4000);
  const std::string echoed = "\nread=" + std::to_string(batch.size()) + "\nbody=" + Digest(batch) + "\n";
  for (int i = 0; i < 3; ++i) {
    Client device(host->port());
    ASSERT_TRUE(device.Send(Post("/echo", batch)));
    const std::string answer = device.ReadResponse();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n") && answer.ends_with(echoed)) << i << " " << answer;
  }
  // None of the stalled bodies was refused meanwhile: they still wait.
  for (auto& client : stalled) EXPECT_EQ(client->ReadResponse(), "");
}

TEST(HostWireTest, ABodyThatStallsGoesToTheSpool) {
  // Bodies kept in memory up to 1 MB; one stops halfway for a while. Past
  // half a second its bytes go to the spool (which fails here when it is
  // missing), a shorter pause keeps them in memory.
  std::string body = Pattern(200000);
  struct Case {
    const char* what;
    std::string spool_dir;
    int pause_ms;
    bool served;
  } cases[] = {
      {"long pause, spool", testing::TempDir(), 1500, true},
      {"long pause, spool missing", "/nonexistent/spool", 1500, false},
      {"short pause, spool missing", "/nonexistent/spool", 100, true},
  };
  for (const auto& c : cases) {
    // The body deadline is raised from 500 ms to 5000 ms, so the pause of 1500 ms moves the body
    // to the spool and doesn't end the connection.
    auto host = StartHost({"--buffer-body", "1000000", "--spool-dir", c.spool_dir, "--body-timeout-ms", "5000"});
    std::string request = Post("/echo", body);
    Client client(host->port());
    ASSERT_TRUE(client.Send(request.substr(0, 100000)));
    std::this_thread::sleep_for(std::chrono::milliseconds(c.pause_ms));
    // Not checked: when the spool is missing, the host may have refused the request and closed
    // during the pause.
    client.Send(request.substr(100000));
    std::string answer = client.ReadResponse();
    if (c.served) {
      EXPECT_NE(answer.find("\ntotal=200000\nread=200000\nbody=" + Digest(body) + "\n"), std::string::npos)
          << c.what << ": " << answer.substr(0, 300);
    } else {
      EXPECT_EQ(NoDate(answer), k503) << c.what;
    }
  }
}

// --- Slow clients, workers, limits -----------------------------------------

TEST(HostWireTest, StalledClientsHoldNoWorker) {
  auto host = StartHost({"--workers", "1"});
  // One client stops within its header, others within a short or a long body.
  Client half_header(host->port());
  ASSERT_TRUE(half_header.Send("POST /echo HTTP/1.1\r\nHost: t\r\n"));
  Client half_body(host->port());
  ASSERT_TRUE(half_body.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"));
  Client half_long_body(host->port());
  ASSERT_TRUE(half_long_body.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5000000\r\n\r\n" +
                                  std::string(100000, 'x')));
  auto started = std::chrono::steady_clock::now();
  Client other(host->port());
  ASSERT_TRUE(other.Send(Post("/echo", "ok")));
  EXPECT_EQ(NoDate(other.ReadResponse()), EchoAnswer(EchoBody("POST", "/echo", "", "ok")));
  // 400 ms is less than the 500 ms after which a stalled client is dropped. The answer therefore
  // can't come from a worker that was freed only when one of them timed out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(400));
  // Both stalled clients are cut off at their deadline.
  EXPECT_TRUE(half_header.ClosedByServer());
  // ClosedByServer also requires that no bytes came first, so a client cut off in this way gets
  // the close without an answer.
  EXPECT_TRUE(half_body.ClosedByServer());
  EXPECT_TRUE(half_long_body.ClosedByServer());
}

TEST(HostWireTest, BufferedBodyTricklesInWithoutAWorker) {
  auto host = StartHost({"--workers", "1", "--buffer-body", "250000"});
  std::string body = Pattern(200000);
  Client slow(host->port());
  // The header takes 56 bytes, so this sends 99944 of the 200000 body bytes. The whole body stays
  // under the 250000 of --buffer-body and is gathered in memory.
  ASSERT_TRUE(slow.Send(Post("/echo", body).substr(0, 100000)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // While the body comes in, the only worker serves someone else.
  auto started = std::chrono::steady_clock::now();
  Client other(host->port());
  ASSERT_TRUE(other.Send(Post("/echo", "ok")));
  EXPECT_EQ(NoDate(other.ReadResponse()), EchoAnswer(EchoBody("POST", "/echo", "", "ok")));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(400));
  std::string rest = Post("/echo", body).substr(100000);
  // The remaining 100056 bytes go out in 11 pieces, 20 ms apart. No gap comes near the 500 ms body
  // deadline.
  for (size_t i = 0; i < rest.size(); i += 10000) {
    ASSERT_TRUE(slow.Send(rest.substr(i, 10000)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string answer = slow.ReadResponse();
  EXPECT_NE(answer.find("\ntotal=200000\nread=200000\nbody=" + Digest(body) + "\n"), std::string::npos)
      << answer;
}

TEST(HostWireTest, BodySlowerThanTheMinimumRateIsCutOff) {
  // Bodies above 1000 bytes come through ReadClient on the worker; each case
  // sends its start at once, then a byte every 100 ms: never idle for the
  // 500 ms deadline, but far below 200000 bytes/s.
  auto host = StartHost({"--workers", "1", "--buffer-body", "1000", "--min-rate", "200000"});
  const std::string head = "POST /echo HTTP/1.1\r\nHost: t\r\n";
  struct Case {
    const char* what;
    std::string start;
  } cases[] = {
      {"above the bound", head + "Content-Length: 100000\r\n\r\n" + std::string(50000, 'x')},
      {"buffered", head + "Content-Length: 1000\r\n\r\n" + std::string(10, 'x')},
      {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n186a0\r\n" + std::string(50000, 'x')},
  };
  for (const auto& c : cases) {
    // The 100 ms timeout sets the pace of the loop below: each ClosedByServer waits that long for
    // the host, which gives one byte per 100 ms.
    Client slow(host->port(), 100);
    ASSERT_TRUE(slow.Send(c.start));
    bool closed = false;
    // At most 60 more bytes are sent, too few to complete a body: the shortest case lacks 990. So
    // the loop can end early only by the host's close, seen either as a failed send or as the end
    // of the stream.
    for (int i = 0; i < 60 && !closed; ++i) closed = !slow.Send("x") || slow.ClosedByServer();
    EXPECT_TRUE(closed) << c.what;
    // The worker is free again.
    Client other(host->port());
    ASSERT_TRUE(other.Send(Post("/echo", "ok")));
    EXPECT_EQ(NoDate(other.ReadResponse()), EchoAnswer(EchoBody("POST", "/echo", "", "ok"))) << c.what;
  }
}

TEST(HostWireTest, SlowReaderOfALongAnswerFreesItsWorker) {
  // The client takes 64 KiB every 20 ms, often enough for the 1000 ms write
  // deadline but far below 100 MB/s; the answer would run for 160 MB.
  auto host = StartHost({"--workers", "1", "--min-rate", "100000000"});
  // At 64 KiB every 20 ms, about 3.3 MB/s, reading all 163840000 bytes would take some 50 s.
  Client slow(host->port(), 2000);
  ASSERT_TRUE(slow.Send(Get("/flood?20000")));
  // Waits for the first bytes of the flood, so that its request is known to have the only worker
  // before the other client asks for it.
  ASSERT_GT(slow.Drop(65536).value_or(0), 0u);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop && slow.Drop(65536)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  // The next request gets the only worker while the reader is still at it.
  Client other(host->port());
  ASSERT_TRUE(other.Send(Post("/echo", "ok")));
  // The client gives up after its default 5 s, far less than the slow reader needs for the whole
  // answer. An answer here means that the worker was freed early.
  EXPECT_EQ(NoDate(other.ReadResponse()), EchoAnswer(EchoBody("POST", "/echo", "", "ok")));
  stop = true;
  reader.join();
}

TEST(HostWireTest, IdleKeepAliveConnectionIsClosedAtItsDeadline) {
  auto host = StartHost();
  Client client(host->port(), 3000);
  ASSERT_TRUE(client.Send(Get("/nothing")));
  EXPECT_EQ(NoDate(client.ReadResponse()), kNotFound);
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(client.ClosedByServer());
  // The bound is 900 and not 1000 ms because the host starts counting before this client has read
  // the answer and taken its own start time.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900));
}

TEST(HostWireTest, RequestsBeyondTheWorkersWaitAtTheHost) {
  auto host = StartHost({"--workers", "2"});
  std::vector<std::future<std::string>> answers;
  // Six requests of 100 ms on two workers take three rounds, so four of them have to wait and none
  // may be refused.
  for (int i = 0; i < 6; ++i) {
    answers.push_back(std::async(std::launch::async, [&host] {
      Client client(host->port());
      client.Send(Post("/slow?100", "x"));
      return client.ReadResponse();
    }));
  }
  for (auto& a : answers) EXPECT_TRUE(a.get().starts_with("HTTP/1.1 200 OK\r\n"));
  Client client(host->port());
  ASSERT_TRUE(client.Send(Get("/maxconc")));
  // The peak is exactly 2: more would mean that the host went past its workers, and 1 that it ran
  // the requests one after another. The count of /maxconc's own run can't raise it, as the six
  // have finished.
  EXPECT_TRUE(client.ReadResponse().ends_with("\r\n\r\n2"));
}

TEST(HostWireTest, ConnectionsBeyondTheBoundAreClosed) {
  auto host = StartHost({"--max-connections", "2"});
  Client a(host->port()), b(host->port());
  // Both connections are served before the third is opened. This makes sure that the host has
  // accepted them and that they hold the two slots.
  for (Client* c : {&a, &b}) {
    ASSERT_TRUE(c->Send(Get("/nothing")));
    ASSERT_EQ(NoDate(c->ReadResponse()), kNotFound);
  }
  Client refused(host->port());
  // Connecting can succeed even for a refused client, since the kernel completes it before the
  // host looks at the connection. The send may fail or not; the close without an answer is what is
  // tested.
  refused.Send(Get("/nothing"));
  EXPECT_TRUE(refused.ClosedByServer());
}

TEST(HostWireTest, AnswerToAClientThatDoesNotReadHoldsNoWorker) {
  // 16 MB of answer to a client that reads nothing for a while: the bytes the
  // socket does not take wait in memory and the spool, the only worker serves
  // the next client at once, and the late reader still gets every byte.
  auto host = StartHost({"--workers", "1", "--write-timeout-ms", "5000"});
  Client late(host->port());
  ASSERT_TRUE(late.Send(Get("/flood?2000")));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto started = std::chrono::steady_clock::now();
  Client other(host->port());
  ASSERT_TRUE(other.Send(Post("/echo", "ok")));
  EXPECT_EQ(NoDate(other.ReadResponse()), EchoAnswer(EchoBody("POST", "/echo", "", "ok")));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2000));
  std::string expected = FloodAnswer(2000);
  std::string answer = Unchunked(NoDate(late.ReadResponse()));
  EXPECT_EQ(answer.size(), expected.size());
  EXPECT_TRUE(answer == expected) << answer.substr(0, 300);
}

TEST(HostWireTest, LongAnswerToASteadyReaderIsNotCutOff) {
  // 8 MB read at about 3 MB/s takes well over the 1000 ms write deadline;
  // the deadline follows the bytes the client takes, so all of them arrive.
  auto host = StartHost();
  Client client(host->port(), 3000);
  ASSERT_TRUE(client.Send(Get("/flood?1000")));
  std::string received;
  // ReadResponse would drain the answer as fast as it comes, so this loop reads by hand: 8192000
  // bytes at no more than 65536 per 20 ms take at least 125 reads, or 2.5 s. The payload is only
  // the letter 'f', so the closing sequence can't turn up inside it.
  while (!received.ends_with("\r\n0\r\n\r\n")) {
    auto bytes = client.ReadSome(65536);
    // A close and a timeout both end the loop. The size comparison below then shows how much
    // arrived.
    if (!bytes || bytes->empty()) break;
    received += *bytes;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string answer = Unchunked(NoDate(received));
  EXPECT_EQ(answer.size(), FloodAnswer(1000).size());
  EXPECT_TRUE(answer == FloodAnswer(1000)) << answer.substr(0, 300);
}

TEST(HostWireTest, LingeringCloseEndsAtItsDeadline) {
  // After a 400 the client goes on sending a byte every 100 ms; the close
  // still completes at the 1000 ms deadline.
  auto host = StartHost({"--linger-timeout-ms", "1000"});
  Client client(host->port());
  ASSERT_TRUE(client.Send("GET /echo HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(NoDate(client.ReadResponse()), k400);
  auto started = std::chrono::steady_clock::now();
  bool closed = false;
  for (int i = 0; i < 100 && !closed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Sending is the only sign used here. The first byte after the host's full close can still be
    // accepted by the local socket, and a later one fails once the reset has come back, so the
    // failure may trail the close by a round or two.
    closed = !client.Send("x");
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4000));
}

TEST(HostWireTest, ConnectionsPerAddressAreBounded) {
  auto host = StartHost({"--max-connections-per-address", "2"});
  auto served = [&](Client& c) { return c.Send(Get("/nothing")) && NoDate(c.ReadResponse()) == kNotFound; };
  // Held by pointer so that the test can close this connection while the others stay open.
  auto a = std::make_unique<Client>(host->port());
  Client b(host->port());
  ASSERT_TRUE(served(*a));
  ASSERT_TRUE(served(b));
  Client refused(host->port());
  refused.Send(Get("/nothing"));
  EXPECT_TRUE(refused.ClosedByServer());
  // Another address has slots of its own.
  Client other(host->port(), 5000, "127.0.0.2");
  EXPECT_TRUE(served(other));
  // A closed connection gives its slot back.
  a.reset();
  bool again = false;
  // The host learns of the close in its own time, so the slot may not be free at once. Each try
  // closes its connection at the end of the round and doesn't hold a slot against the next.
  for (int i = 0; i < 50 && !again; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Client next(host->port(), 500);
    again = served(next);
  }
  EXPECT_TRUE(again);
}

TEST(HostWireTest, DescriptorLimitIsRaisedAndConnectionsFitIt) {
  // The hard limit of the test program itself, which the child inherits. Raising a soft limit up
  // to the hard one needs no privilege, so this works for an ordinary user.
  rlimit current{};
  getrlimit(RLIMIT_NOFILE, &current);
  {
    // A low soft limit is raised to the hard one.
    HostProcess host({"--listen", "127.0.0.1:0", "--extension", wire_test::EchoExtension()},
                     rlimit{128, current.rlim_max});
    ASSERT_GT(host.port(), 0) << host.first_line();
    // Reads the limit from the running process, because the host raises it after its start and the
    // value passed to it would prove nothing.
    std::ifstream limits("/proc/" + std::to_string(host.pid()) + "/limits");
    std::string line;
    while (std::getline(limits, line) && !line.starts_with("Max open files")) {
    }
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    uint64_t soft = 0, hard = 0;
    fields >> soft >> hard;
    EXPECT_EQ(soft, current.rlim_max) << line;
  }
  // At a hard limit of 200 with 4 workers, 96 descriptors stay for file work
  // and each connection may take two: 52 connections.
  HostProcess host({"--listen", "127.0.0.1:0", "--extension", wire_test::EchoExtension(), "--workers", "4"},
                   rlimit{200, 200});
  // (200 - 96) / 2 = 52.
  ASSERT_GT(host.port(), 0) << host.first_line();
  std::vector<std::unique_ptr<Client>> clients;
  int served = 0;
  for (int i = 0; i < 60; ++i) {
    // The clients are kept in the vector so that the served ones stay connected and go on using
    // descriptors. Closed after each round, they would let all 60 be served.
    clients.push_back(std::make_unique<Client>(host.port(), 2000));
    if (clients.back()->Send(Get("/nothing")) && NoDate(clients.back()->ReadResponse()) == kNotFound) ++served;
  }
  EXPECT_EQ(served, 52);
}

// --- Process: flags, log, shutdown -----------------------------------------

TEST(HostWireTest, SigtermFinishesTheRequestInFlight) {
  auto host = StartHost();
  Client client(host->port());
  ASSERT_TRUE(client.Send(Post("/slow?400", "late")));
  // Gives the host time to hand the request to the extension, so that the signal arrives in the
  // middle of its 400 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Sent with kill and not with Stop, which would wait for the exit before the answer is read.
  kill(host->pid(), SIGTERM);
  std::string answer = NoDate(client.ReadResponse());
  std::string expected = EchoAnswer(EchoBody("POST", "/slow", "400", "late"));
  // The position found is the line end of the last header line. Two characters on, the new line
  // goes between that header and the empty line.
  expected.insert(expected.find("\r\n\r\n") + 2, "Connection: close\r\n");
  EXPECT_EQ(answer, expected);
  // 0 means that the host ended by itself. Had the signal killed it, Wait would return 128 + 15 =
  // 143.
  EXPECT_EQ(host->Wait(), 0);
}

// The extension's unload shares the shutdown deadline with the requests in
// flight: one that outlasts it is left to the process's end, which comes at
// the deadline with status 1.
TEST(HostWireTest, SigtermEndsTheHostAtTheDeadlineWhileTheExtensionUnloads) {
  struct Case {
    const char* what;
    const char* unload_ms;
    int status;
  } cases[] = {
      {"an unload within the deadline", "200", 0},
      {"an unload past the deadline", "60000", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto host = StartHost({"--shutdown-timeout-ms", "1000"});
    Client client(host->port());
    ASSERT_TRUE(client.Send(Get(std::string("/slowunload?") + c.unload_ms)));
    EXPECT_TRUE(client.ReadResponse().starts_with("HTTP/1.1 200 OK\r\n"));
    // Waits up to 10 s, far past the deadline.
    EXPECT_EQ(host->Stop(), c.status);
  }
}

TEST(HostWireTest, AccessLogLineInCombinedFormat) {
  // The process id keeps test programs that run at the same time out of each other's log.
  std::string path = testing::TempDir() + "/vok-access-" + std::to_string(getpid()) + ".log";
  std::remove(path.c_str());
  {
    auto host = StartHost({"--access-log", path});
    Client client(host->port());
    ASSERT_TRUE(client.Send("POST /echo?a HTTP/1.1\r\nHost: t\r\nUser-Agent: dev \"1\"\r\n"
                            "Referer: r\r\nContent-Length: 6\r\n\r\nsecret"));
    EXPECT_TRUE(client.ReadResponse().starts_with("HTTP/1.1 200 OK\r\n"));
    // The log is read only after the host has exited, so a line still being written can't be
    // missed.
    EXPECT_EQ(host->Stop(), 0);
  }
  std::ifstream in(path);
  std::string line, rest;
  std::getline(in, line);
  EXPECT_FALSE(std::getline(in, rest));
  // The quotes inside the User-Agent must be logged as \", otherwise they would end the field
  // early and a client could forge the fields after it.
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(127\.0\.0\.1 - - \[\d{2}/[A-Z][a-z]{2}/\d{4}:\d{2}:\d{2}:\d{2} [+-]\d{4}\] )"
                       R"("POST /echo\?a HTTP/1\.1" 200 \d+ "r" "dev \\"1\\"")")))
      << line;
  // The request body was "secret"; none of it may reach the log.
  EXPECT_EQ(line.find("secret"), std::string::npos);
  std::remove(path.c_str());
}

TEST(HostWireTest, StartUpFailuresAndFlags) {
  // Status 2 stands for flags the host can't accept, such as no workers or an address without a
  // port, and 1 for a valid command line whose extension can't be loaded. If the program itself
  // could not be started, the harness would give 127, which no case expects.
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"--help"}, 0},
      {{"--no-such-flag"}, 2},
      {{"--workers", "0"}, 2},
      {{"--listen", "127.0.0.1"}, 2},
      {{"--listen", "127.0.0.1:0", "--extension", "/nonexistent/x.so"}, 1},
  };
  for (const auto& c : cases) {
    // For a host that fails, the constructor's wait for a first line ends as soon as the process
    // exits and closes its output, so these cases don't sit out the 10 s.
    HostProcess host(c.args);
    EXPECT_EQ(host.Wait(), c.status) << c.args[0];
  }
}

// What start-up throws ends the process with one line on standard error and
// exit status 2, as a bad flag does, not with an abort.
TEST(HostWireTest, StartUpThatThrowsIsReportedInOneLine) {
  const std::string command = "WIRE_ECHO_THROW_AT_START=1 " + (wire_test::BuildDir() / "bin" / "vok-httpd").string() +
                              " --admin-listen none --listen 127.0.0.1:0 --extension " + wire_test::EchoExtension() +
                              " 2>&1 >/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string err;
  char chunk[256];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) err.append(chunk, n);
  const int status = pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status)) << err;
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_EQ(err, "vok-httpd: the stand-in extension throws as it starts\n");
}

TEST(HostWireTest, ListensOnIpv6) {
  HostProcess host({"--listen", "[::1]:0", "--extension", wire_test::EchoExtension()});
  // The port stays 0 when the first line is no "listening on" line, which here is taken as a
  // machine without IPv6. In that case the test is skipped and not failed.
  if (host.port() == 0) GTEST_SKIP() << "no IPv6 loopback: " << host.first_line();
  EXPECT_TRUE(host.first_line().starts_with("listening on [::1]:")) << host.first_line();
}

}  // namespace

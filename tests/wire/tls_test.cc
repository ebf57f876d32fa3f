// vok-httpd over HTTPS: the same answers as plain HTTP, the protocol
// versions it accepts, its certificate at start-up and on SIGHUP, and the
// slow-client rules over TLS.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/wire/tls_harness.h"

namespace {

namespace fs = std::filesystem;
using wire_test::Client;
using wire_test::EchoAnswer;
using wire_test::EchoBody;
using wire_test::FloodAnswer;
using wire_test::Get;
using wire_test::HostProcess;
using wire_test::MakeCertificate;
using wire_test::NoDate;
using wire_test::Post;
using wire_test::TlsClient;
using wire_test::Unchunked;

// A scratch folder with the certificates "first" and "second", removed at the end.
class Certificates : public testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::path(testing::TempDir()) /
              ("vok-tls-" + std::to_string(getpid()) + "-" +
               testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    MakeCertificate(folder_, "first");
    MakeCertificate(folder_, "second");
  }
  void TearDown() override { fs::remove_all(folder_); }

  std::string File(const std::string& name) const { return (folder_ / name).string(); }

  std::unique_ptr<HostProcess> StartHost(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--extension", wire_test::EchoExtension(),
                                     "--tls-cert", File("first.crt"), "--tls-key", File("first.key"),
                                     "--header-timeout-ms", "500", "--body-timeout-ms", "500",
                                     "--idle-timeout-ms", "1000", "--write-timeout-ms", "1000", "--workers", "4"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto host = std::make_unique<HostProcess>(args);
    EXPECT_GT(host->port(), 0) << host->first_line();
    return host;
  }

  fs::path folder_;
};

TEST_F(Certificates, AnswersOverTlsAsOverPlainHttp) {
  auto host = StartHost();
  TlsClient client(host->port());
  ASSERT_TRUE(client.handshaken());
  EXPECT_EQ(client.PeerName(), "first");
  // Keep-alive: a length-framed answer, 100-continue, a chunked answer and a
  // pipelined pair, all on one connection.
  ASSERT_TRUE(client.Send(Post("/echo", "hello")));
  EXPECT_EQ(NoDate(client.ReadResponse()), EchoAnswer(EchoBody("POST", "/echo", "", "hello")));
  ASSERT_TRUE(client.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_EQ(client.ReadResponse(), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(client.Send("body"));
  EXPECT_EQ(NoDate(client.ReadResponse()), EchoAnswer(EchoBody("POST", "/echo", "", "body")));
  ASSERT_TRUE(client.Send(Get("/stream")));
  EXPECT_EQ(Unchunked(NoDate(client.ReadResponse())),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: *\r\nServer: vok-httpd\r\n"
            "Transfer-Encoding: chunked\r\n\r\none\r\ntwo\r\nthree\r\n");
  // The rest all sent at once: checking the long answer may take a client
  // under a sanitizer longer than the idle deadline, which starts once the
  // server has handed its answers to the socket. Last, HTTP/1.0 without
  // keep-alive: the answer, then close_notify and the close.
  ASSERT_TRUE(client.Send(Get("/flood?300") + Post("/echo", "after") + Get("/var?HTTPS") +
                          Get("/var?SERVER_PORT_SECURE") + Get("/stream", "HTTP/1.0")));
  EXPECT_TRUE(Unchunked(NoDate(client.ReadResponse())) == FloodAnswer(300));
  EXPECT_EQ(NoDate(client.ReadResponse()), EchoAnswer(EchoBody("POST", "/echo", "", "after")));
  EXPECT_TRUE(client.ReadResponse().ends_with("\r\n\r\non"));
  EXPECT_TRUE(client.ReadResponse().ends_with("\r\n\r\n1"));
  EXPECT_EQ(NoDate(client.ReadResponse()),
            "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nDate: *\r\nServer: vok-httpd\r\n"
            "Connection: close\r\n\r\none\r\ntwo\r\nthree\r\n");
  EXPECT_TRUE(client.CloseNotified());
}

// The client offers every version, its own security level lowered so that
// it would take TLS 1.0; the host refuses below 1.2 also where the system's
// OpenSSL configuration allows old versions, since its own minimum decides.
TEST_F(Certificates, OnlyTls12And13AreAccepted) {
  const std::string permissive = File("permissive.cnf");
  std::ofstream(permissive) << "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = system\n"
                               "[system]\nMinProtocol = TLSv1\nCipherString = DEFAULT@SECLEVEL=0\n";
  for (const char* system : {"", permissive.c_str()}) {
    SCOPED_TRACE(*system ? "permissive system configuration" : "system configuration");
    if (*system) setenv("OPENSSL_CONF", system, 1);
    auto host = StartHost();
    unsetenv("OPENSSL_CONF");
    struct Case {
      int max_version;
      bool accepted;
      const char* version;
    };
    for (const Case& c : {Case{TLS1_VERSION, false, ""}, Case{TLS1_1_VERSION, false, ""},
                          Case{TLS1_2_VERSION, true, "TLSv1.2"}, Case{0, true, "TLSv1.3"}}) {
      TlsClient client(host->port(), c.max_version);
      EXPECT_EQ(client.handshaken(), c.accepted) << c.max_version;
      if (!c.accepted) continue;
      EXPECT_EQ(client.version(), c.version);
      ASSERT_TRUE(client.Send(Get("/nothing")));
      EXPECT_TRUE(client.ReadResponse().starts_with("HTTP/1.1 404 Not Found\r\n")) << c.version;
    }
  }
  // Plain HTTP on the TLS port gets no answer, only the close.
  auto host = StartHost();
  Client plain(host->port());
  ASSERT_TRUE(plain.Send(Get("/nothing")));
  EXPECT_TRUE(plain.ClosedByServer());
}

TEST_F(Certificates, BadCertificateOrKeyStopsStartUpWithStatus2) {
  std::ofstream(File("garbage.pem")) << "not a certificate\n";
  struct Case {
    std::string cert, key, expected;
  };
  for (const Case& c : {Case{File("missing.crt"), File("first.key"), "cannot load TLS certificate"},
                        Case{File("garbage.pem"), File("first.key"), "cannot load TLS certificate"},
                        Case{File("first.crt"), File("garbage.pem"), "cannot load TLS certificate"},
                        Case{File("first.crt"), File("second.key"), "key values mismatch"},
                        Case{File("first.crt"), "", "--tls-cert and --tls-key go together"}}) {
    std::string command = (wire_test::BuildDir() / "bin" / "vok-httpd").string() +
                          " --admin-listen none --listen 127.0.0.1:0 --extension " + wire_test::EchoExtension() +
                          " --tls-cert '" + c.cert + "'" + (c.key.empty() ? "" : " --tls-key '" + c.key + "'") +
                          " 2>&1";
    FILE* out = popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string text;
    char chunk[512];
    while (size_t n = fread(chunk, 1, sizeof chunk, out)) text.append(chunk, n);
    int status = pclose(out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << c.cert << " " << c.key << ": " << text;
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  }
}

TEST_F(Certificates, SighupServesANewCertificateToNewConnectionsOnly) {
  auto host = StartHost({"--idle-timeout-ms", "20000"});
  TlsClient old_connection(host->port());
  ASSERT_TRUE(old_connection.Send(Get("/nothing")));
  ASSERT_TRUE(old_connection.ReadResponse().starts_with("HTTP/1.1 404"));

  fs::copy_file(File("second.crt"), File("first.crt"), fs::copy_options::overwrite_existing);
  fs::copy_file(File("second.key"), File("first.key"), fs::copy_options::overwrite_existing);
  kill(host->pid(), SIGHUP);
  std::string served;
  for (int i = 0; i < 100 && served != "second"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    served = TlsClient(host->port()).PeerName();
  }
  EXPECT_EQ(served, "second");
  // The connection from before goes on with its own context.
  EXPECT_EQ(old_connection.PeerName(), "first");
  ASSERT_TRUE(old_connection.Send(Post("/echo", "still")));
  EXPECT_EQ(NoDate(old_connection.ReadResponse()), EchoAnswer(EchoBody("POST", "/echo", "", "still")));

  // A broken certificate at SIGHUP leaves the one before in use.
  std::ofstream(File("first.crt"), std::ios::trunc) << "broken\n";
  kill(host->pid(), SIGHUP);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  TlsClient after(host->port());
  EXPECT_EQ(after.PeerName(), "second");
  ASSERT_TRUE(after.Send(Get("/nothing")));
  EXPECT_TRUE(after.ReadResponse().starts_with("HTTP/1.1 404"));
  EXPECT_EQ(host->Stop(), 0);
}

TEST_F(Certificates, SlowClientRulesHoldOverTls) {
  auto host = StartHost({"--workers", "1", "--write-timeout-ms", "5000"});
  // A client that connects and never says hello is closed at the header deadline.
  Client silent(host->port(), 3000);
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.ClosedByServer());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
  // A body that stalls halfway is closed at the body deadline, with no answer.
  TlsClient stalled(host->port(), 0, 3000);
  ASSERT_TRUE(stalled.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nhalf"));
  EXPECT_TRUE(stalled.ClosedByServer());
  // A long answer to a client that does not read holds no worker, and the
  // late reader still gets every byte.
  TlsClient late(host->port());
  ASSERT_TRUE(late.Send(Get("/flood?1000")));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  TlsClient other(host->port());
  ASSERT_TRUE(other.Send(Post("/echo", "ok")));
  EXPECT_EQ(NoDate(other.ReadResponse()), EchoAnswer(EchoBody("POST", "/echo", "", "ok")));
  std::string answer = Unchunked(NoDate(late.ReadResponse()));
  EXPECT_EQ(answer.size(), FloodAnswer(1000).size());
  EXPECT_TRUE(answer == FloodAnswer(1000));
}

// A body sent whole is never taken for a stalled one: bytes the TLS library
// has decrypted and holds count as sent, though the socket has none left.
// With a header limit below a record's 16 KiB the host reads each record in
// pieces, so the end of the body waits in the library once the client is
// done. A body taken for stalled would go to the spool, which here cannot
// be made.
TEST_F(Certificates, BodyBytesTheTlsLibraryHoldsAreNoStall) {
  auto host = StartHost({"--spool-dir", File("none"), "--header-limit", "4096"});
  for (size_t length : {25000, 40000, 70000}) {
    SCOPED_TRACE(length);
    TlsClient client(host->port());
    ASSERT_TRUE(client.Send(Post("/echo", std::string(length, 'b'))));
    const std::string answer = client.ReadResponse();
    const std::string n = std::to_string(length);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_NE(answer.find("\nlength=" + n + "\ntotal=" + n + "\nread=" + n + "\n"), std::string::npos) << answer;
  }
}

// A write of the extension past the whole memory budget is served over TLS
// too, beside the connection's own TLS state.
TEST_F(Certificates, AnAnswerLargerThanTheWholeMemoryBudgetIsServed) {
  auto host = StartHost({"--memory-budget", "1000000"});
  TlsClient client(host->port(), 0, 10000);
  ASSERT_TRUE(client.Send(Get("/hold?1500000,0")));
  const std::string answer = NoDate(client.ReadResponse());
  EXPECT_TRUE(answer == EchoAnswer(std::string(1500000, 'h'))) << answer.substr(0, 200);
}

TEST_F(Certificates, TlsStateCountsAgainstTheMemoryBudget) {
  // Room for one connection's TLS state and its buffers, not for two.
  auto host = StartHost({"--memory-budget", "120000", "--idle-timeout-ms", "20000"});
  auto first = std::make_unique<TlsClient>(host->port());
  ASSERT_TRUE(first->Send(Get("/nothing")));
  ASSERT_TRUE(first->ReadResponse().starts_with("HTTP/1.1 404"));
  TlsClient second(host->port(), 0, 2000);
  EXPECT_FALSE(second.handshaken());
  first.reset();
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    TlsClient again(host->port());
    served = again.Send(Get("/nothing")) && again.ReadResponse().starts_with("HTTP/1.1 404");
  }
  EXPECT_TRUE(served);
}

}  // namespace

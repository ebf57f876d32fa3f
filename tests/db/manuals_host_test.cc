// The manuals through vok-httpd and the real extension, logged in on the
// test server: the listing, byte-exact downloads delimited by the host, and
// a second download of a file that is still being sent.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fake_ecb.h"
#include "tests/support/fb_test_server.h"
#include "tests/support/sanitizer_suppressions.h"
#include "tests/support/silent_server.h"
#include "tests/wire/host_harness.h"
#include "web/error_pages.h"
#include "web/uwm.h"

namespace {

namespace fs = std::filesystem;
using wire_test::Client;
using wire_test::NoDate;
using wire_test::Post;

constexpr char kForm[] = "Content-Type: application/x-www-form-urlencoded\r\n";

// The body of a chunked answer, its chunk lines taken out.
std::string Dechunk(const std::string& answer) {
  std::string body;
  size_t pos = answer.find("\r\n\r\n");
  if (pos == std::string::npos) return "<no header end>";
  pos += 4;
  for (;;) {
    const size_t line_end = answer.find("\r\n", pos);
    if (line_end == std::string::npos) return body + "<cut>";
    const size_t size = std::stoul(answer.substr(pos, line_end - pos), nullptr, 16);
    if (size == 0) return body;
    body.append(answer, line_end + 2, size);
    pos = line_end + 2 + size + 2;
  }
}

// A client connection read only when told to, so that it can stall an answer.
class StallingClient {
 public:
  explicit StallingClient(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~StallingClient() { close(fd_); }
  int fd() const { return fd_; }

  bool Send(const std::string& bytes) {
    return connected_ && send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                             static_cast<ssize_t>(bytes.size());
  }
  // True once the first bytes of the answer have arrived (they stay unread).
  bool WaitForAnswer() {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 10000) == 1;
  }
  // Reads everything until the server closes or stays silent for 10 s.
  std::string ReadToEnd() {
    std::string all;
    char buffer[65536];
    for (pollfd p{fd_, POLLIN, 0}; poll(&p, 1, 10000) == 1;) {
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      all.append(buffer, static_cast<size_t>(n));
      if (all.ends_with("\r\n0\r\n\r\n")) break;
    }
    return all;
  }

 private:
  int fd_;
  bool connected_ = false;
};

class ManualsHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = vok_test::GetFbTestServer();
    if (!server_) GTEST_SKIP() << vok_test::kNoFbServer;
    drive_.WriteSettings("[VOK.FrameWork]\r\nDBSuporte=" + server_->database +
                         "\r\nPathManuais=D:\\Manuais\r\n");
    host_ = std::make_unique<wire_test::HostProcess>(std::vector<std::string>{
        "--listen", "127.0.0.1:0", "--drive-root", drive_.root().string(), "--extension",
        (wire_test::BuildDir() / "lib" / "vokmobile.so").string()});
    ASSERT_GT(host_->port(), 0) << host_->first_line();
  }

  std::string Fields(const std::string& name, const std::string& value) const {
    return vok_test::Form({{name, value}, {"u", server_->user}, {"p", server_->password}});
  }

  vok_test::TempDrive drive_;
  std::optional<vok_test::FbTestServer> server_;
  std::unique_ptr<wire_test::HostProcess> host_;
};

TEST_F(ManualsHostTest, ListsSubFoldersFirst) {
  drive_.WriteFile("D:\\Manuais\\b.pdf", "b");
  drive_.WriteFile("D:\\Manuais\\a.pdf", "a");
  drive_.WriteFile("D:\\Manuais\\sub\\c.pdf", "c");
  Client client(host_->port());
  ASSERT_TRUE(client.Send(Post("/listamanuais", Fields("pasta", ""), kForm)));
  const std::string listing = "D:\\Manuais\\sub\\c.pdf\r\nD:\\Manuais\\a.pdf\r\nD:\\Manuais\\b.pdf\r\n";
  EXPECT_EQ(NoDate(client.ReadResponse()),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                std::to_string(listing.size()) + "\r\nDate: *\r\nServer: vok-httpd\r\n\r\n" + listing);
}

TEST_F(ManualsHostTest, DownloadIsChunkedAndByteExact) {
  std::string binary;
  for (int i = 0; i < 50000; ++i) binary += static_cast<char>((i * 131) % 256);
  drive_.WriteFile("D:\\Manuais\\bin.dat", binary);
  drive_.WriteFile("D:\\Manuais\\vazio.pdf", "");
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nDate: *\r\n"
      "Server: vok-httpd\r\nTransfer-Encoding: chunked\r\n\r\n";

  // Both on one connection: the first answer's end is where the file ends.
  Client client(host_->port());
  ASSERT_TRUE(client.Send(Post("/lermanuais", Fields("arq", "D:\\Manuais\\bin.dat"), kForm)));
  const std::string first = NoDate(client.ReadResponse());
  EXPECT_EQ(first.substr(0, head.size()), head);
  EXPECT_TRUE(Dechunk(first) == binary) << "the body differs from the file";

  ASSERT_TRUE(client.Send(Post("/lermanuais", Fields("arq", "D:\\Manuais\\vazio.pdf"), kForm)));
  EXPECT_EQ(NoDate(client.ReadResponse()), head + "0\r\n\r\n");
}

TEST_F(ManualsHostTest, SecondDownloadWhileTheFirstIsSentFails) {
  // Large enough that the first download stalls, its file open, on a client
  // that does not read (and that a host keeping the file in memory would
  // have closed it already).
  constexpr uint64_t kSize = 64ull << 20;
  drive_.WriteFile("D:\\Manuais\\grande.iso", "");
  fs::resize_file(drive_.Host("D:\\Manuais\\grande.iso"), kSize);
  const std::string body = Fields("arq", "D:\\Manuais\\grande.iso");

  StallingClient first(host_->port());
  ASSERT_TRUE(first.Send(Post("/lermanuais", body, kForm)));
  // Once the answer has begun, the file has been opened.
  ASSERT_TRUE(first.WaitForAnswer()) << "no answer to the first download";

  Client second(host_->port());
  ASSERT_TRUE(second.Send(Post("/lermanuais", body, kForm)));
  const std::string page = vok::ApplicationErrorPage(
      "Cannot open file \"D:\\Manuais\\grande.iso\". The process cannot access the file "
      "because it is being used by another process",
      "/lermanuais");
  EXPECT_EQ(NoDate(second.ReadResponse()),
            "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/html\r\nContent-Length: " +
                std::to_string(page.size()) + "\r\nDate: *\r\nServer: vok-httpd\r\n\r\n" + page);

  // The first one still goes through to its end.
  EXPECT_EQ(Dechunk(first.ReadToEnd()).size(), kSize);
}

// A support database that accepts and never answers, called by many at once,
// holds only a few workers: a device's upload and confirmation are answered
// while the first login checks still wait on the server.
TEST(ManualsSilentServerTest, UploadsKeepWorkersWhileLoginChecksHang) {
  vok_test::SilentServer silent;
  ASSERT_GT(silent.port(), 0);
  vok_test::TempDrive drive;
  drive.WriteSettings("[VOK.Mobile.VELDOR]\r\nPathXML=D:\\Pedidos\r\n[VOK.FrameWork]\r\nDBSuporte=" +
                      silent.Database() + "\r\nPathManuais=D:\\Manuais\r\n");
  wire_test::HostProcess host(std::vector<std::string>{
      "--listen", "127.0.0.1:0", "--drive-root", drive.root().string(), "--extension",
      (wire_test::BuildDir() / "lib" / "vokmobile.so").string()});
  ASSERT_GT(host.port(), 0) << host.first_line();

  // Twice the host's 32 workers call the login check.
  std::vector<std::unique_ptr<StallingClient>> callers;
  const std::string login = vok_test::Form({{"u", "vok_teste"}, {"p", "x"}});
  for (int i = 0; i < 64; ++i) {
    callers.push_back(std::make_unique<StallingClient>(host.port()));
    ASSERT_TRUE(callers.back()->Send(Post("/listamanuais", login, kForm)));
  }
  // Once the server holds its first attaches, a device uploads and confirms.
  for (int i = 0; i < 1000 && silent.Accepted() < vok::kLoginChecksAtOnce; ++i) usleep(10'000);
  ASSERT_EQ(silent.Accepted(), vok::kLoginChecksAtOnce);
  const std::string batch = vok_test::Form({{"loja", "VELDOR"}, {"tag", "TM0001"},
                                            {"representante", "1234"},
                                            {"coddh", "20261222000153001"},
                                            {"totallote", "00012345"}});
  Client device(host.port(), 30000);
  ASSERT_TRUE(device.Send(Post("/uploadxml", batch + "&xmldata=%3Cp%2F%3E", kForm)));
  const std::string uploaded = device.ReadResponse();
  EXPECT_TRUE(uploaded.starts_with("HTTP/1.1 200 OK\r\n")) << uploaded;
  ASSERT_TRUE(device.Send(Post("/xmlverify", batch, kForm)));
  const std::string confirmed = device.ReadResponse();
  EXPECT_TRUE(confirmed.ends_with("\r\n\r\nTotal do Lote: 123,45")) << confirmed;
  // The first attaches are still waiting on the server (their timeout is
  // seconds away): their callers have no answer yet, and nobody else reached
  // the server.
  int unanswered = 0;
  for (auto& caller : callers) {
    pollfd p{caller->fd(), POLLIN, 0};
    if (poll(&p, 1, 0) == 0) ++unanswered;
  }
  EXPECT_GE(unanswered, 1);
  EXPECT_EQ(silent.Accepted(), vok::kLoginChecksAtOnce);
}

}  // namespace

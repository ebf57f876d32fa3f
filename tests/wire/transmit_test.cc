// Files the host sends itself through the transmit request: the same bytes
// on the wire as when the extension writes them, over plain HTTP and TLS; a
// client that stops reading; a file cut short while it is sent; and the
// access log's byte counts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/wire/tls_harness.h"

namespace {

namespace fs = std::filesystem;
using wire_test::Client;
using wire_test::HostProcess;
using wire_test::NoDate;
using wire_test::TlsClient;

// The file bytes of a chunked answer as far as they came, however it ended;
// `ended` tells whether its last chunk came.
std::string ChunkedBody(const std::string& answer, bool& ended) {
  ended = false;
  std::string body;
  size_t pos = answer.find("\r\n\r\n");
  if (pos == std::string::npos) return body;
  for (pos += 4;;) {
    const size_t line_end = answer.find("\r\n", pos);
    if (line_end == std::string::npos) return body;
    const size_t size = std::stoul(answer.substr(pos, line_end - pos), nullptr, 16);
    if (size == 0) {
      ended = answer.size() >= line_end + 4;
      return body;
    }
    body.append(answer, line_end + 2, std::min(size, answer.size() - (line_end + 2)));
    pos = line_end + 2 + size + 2;
    if (pos > answer.size()) return body;
  }
}

// Sizes the answer's bytes are compared at: empty, one byte, a chunk's worth
// and one byte past it, and several chunks with a short last one.
constexpr size_t kSizes[] = {0, 1, 256 * 1024, 256 * 1024 + 1, 3 * 1024 * 1024 + 5};

// A scratch folder with a certificate, the files to send and the access log.
class TransmitTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    folder_ = fs::path(testing::TempDir()) /
              ("vok-transmit-" + std::to_string(getpid()) + "-" +
               std::to_string(testing::UnitTest::GetInstance()->random_seed()) + "-" +
               testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    if (tls()) wire_test::MakeCertificate(folder_, "first");
  }
  void TearDown() override { fs::remove_all(folder_); }

  bool tls() const { return GetParam(); }

  std::unique_ptr<HostProcess> StartHost(std::vector<std::string> extra = {}) {
    // Every call on a worker, where the host may send the file itself.
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--extension", wire_test::EchoExtension(),
                                     "--inline-limit-us", "0", "--write-timeout-ms", "1000",
                                     "--access-log", Log().string()};
    if (tls()) {
      args.insert(args.end(), {"--tls-cert", (folder_ / "first.crt").string(), "--tls-key",
                               (folder_ / "first.key").string()});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    auto host = std::make_unique<HostProcess>(args);
    EXPECT_GT(host->port(), 0) << host->first_line();
    return host;
  }

  std::unique_ptr<Client> Connect(int port, int timeout_ms = 10000) {
    if (tls()) return std::make_unique<TlsClient>(port, 0, timeout_ms);
    return std::make_unique<Client>(port, timeout_ms);
  }

  // Writes `size` bytes that differ from byte to byte; returns the file's path.
  std::string MakeFile(const std::string& name, size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 + i / 251);
    const fs::path path = folder_ / name;
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path.string();
  }

  fs::path Log() const { return folder_ / "access.log"; }

  // The body byte counts of the access log's lines for `path`, in order,
  // once the host has stopped.
  std::vector<uint64_t> LoggedBytes(const std::string& path) const {
    std::vector<uint64_t> counts;
    std::ifstream in(Log());
    static const std::regex kLine(R"re("[A-Z]+ (\S+) HTTP/1\.[01]" \d+ (\d+|-) )re");
    std::smatch m;
    for (std::string line; std::getline(in, line);) {
      if (std::regex_search(line, m, kLine) && m[1].str().starts_with(path + "?")) {
        counts.push_back(m[2] == "-" ? 0 : std::stoull(m[2]));
      }
    }
    return counts;
  }

  fs::path folder_;
};

INSTANTIATE_TEST_SUITE_P(Streams, TransmitTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Tls" : "Plain"; });

// The answer of a file the host sends is the one the extension writes, byte
// for byte, for every framing: chunked, to the close, and without body.
TEST_P(TransmitTest, SameBytesAsWhenTheExtensionWritesThem) {
  auto host = StartHost();
  struct Form {
    const char* what;
    std::string method, version;
  } forms[] = {{"chunked", "GET", "HTTP/1.1"}, {"to the close", "GET", "HTTP/1.0"}, {"no body", "HEAD", "HTTP/1.1"}};
  std::vector<uint64_t> expected_counts;
  for (size_t size : kSizes) {
    const std::string file = MakeFile("f" + std::to_string(size), size);
    std::string content;
    {
      std::ifstream in(file, std::ios::binary);
      content.assign(std::istreambuf_iterator<char>(in), {});
    }
    for (const Form& form : forms) {
      SCOPED_TRACE(std::to_string(size) + " bytes, " + form.what);
      std::string answers[2];
      int i = 0;
      for (const char* path : {"/file", "/filew"}) {
        auto client = Connect(host->port());
        ASSERT_TRUE(client->Send(form.method + " " + path + "?" + file + " " + form.version + "\r\nHost: t\r\n\r\n"));
        answers[i++] = NoDate(client->ReadResponse(form.method == "HEAD"));
      }
      EXPECT_TRUE(answers[0] == answers[1]) << "the answers differ; their starts:\n"
                                            << answers[0].substr(0, 300) << "\n---\n" << answers[1].substr(0, 300);
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nDate: *\r\n"
                               "Server: vok-httpd\r\n";
      if (form.version == "HTTP/1.0") {
        EXPECT_TRUE(answers[0] == "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nDate: *\r\n"
                                  "Server: vok-httpd\r\nConnection: close\r\n\r\n" + content)
            << answers[0].substr(0, 300);
      } else if (form.method == "GET") {
        bool ended = false;
        EXPECT_TRUE(answers[0].starts_with(head + "Transfer-Encoding: chunked\r\n\r\n")) << answers[0].substr(0, 300);
        EXPECT_TRUE(ChunkedBody(answers[0], ended) == content);
        EXPECT_TRUE(ended);
      }
      const uint64_t logged = form.method == "HEAD" ? 0 : size;
      expected_counts.insert(expected_counts.end(), {logged, logged});
    }
  }
  EXPECT_EQ(host->Stop(), 0);
  std::vector<uint64_t> logged = LoggedBytes("/file");
  std::vector<uint64_t> logged_written = LoggedBytes("/filew");
  std::vector<uint64_t> both;
  for (size_t i = 0; i < logged.size() && i < logged_written.size(); ++i) {
    both.insert(both.end(), {logged[i], logged_written[i]});
  }
  EXPECT_EQ(both, expected_counts);
}

// A client that stops reading holds no worker: the rest of its answer goes
// to the spool, and the one worker serves the next request at once. Past
// the write timeout the client is cut off.
TEST_P(TransmitTest, ClientThatStopsReadingIsCutOffAtTheWriteTimeout) {
  auto host = StartHost({"--workers", "1"});
  const std::string big = MakeFile("big", 64u << 20);
  const std::string small = MakeFile("small", 10);
  auto stalled = Connect(host->port());
  ASSERT_TRUE(stalled->Send("GET /file?" + big + " HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(stalled->Await(100));  // the answer has begun, and the client reads no more of it

  auto next = Connect(host->port(), 10000);
  ASSERT_TRUE(next->Send("GET /file?" + small + " HTTP/1.1\r\nHost: t\r\n\r\n"));
  bool ended = false;
  EXPECT_EQ(ChunkedBody(next->ReadResponse(), ended).size(), 10u);
  EXPECT_TRUE(ended);

  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // past the write timeout
  const std::string rest = stalled->ReadResponse();
  EXPECT_LT(ChunkedBody(rest, ended).size(), 64u << 20);
  EXPECT_FALSE(ended);
}

// A client that reads a long download slower than the socket buffers take
// it, yet faster than the minimum rate, holds no worker either: the one
// worker answers another request while the download goes on, and the
// download still gets every byte, in the same chunks.
TEST_P(TransmitTest, SlowReaderDoesNotHoldTheWorker) {
  auto host = StartHost({"--workers", "1"});
  constexpr size_t kSize = 32u << 20;
  const std::string big = MakeFile("big", kSize);
  const std::string small = MakeFile("small", 10);
  auto slow = Connect(host->port());
  ASSERT_TRUE(slow->Send("GET /file?" + big + " HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(slow->Await(100));
  // About 1.3 MB a second, far above the 64 KiB of --min-rate: the whole
  // download would take some 25 s.
  std::atomic<bool> hurry = false;
  std::atomic<size_t> read = 0;
  std::thread reader([&] {
    for (size_t n = 64 * 1024; !hurry && slow->Await(n); n += 64 * 1024) {
      read = n;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });

  auto next = Connect(host->port(), 10000);
  ASSERT_TRUE(next->Send("GET /file?" + small + " HTTP/1.1\r\nHost: t\r\n\r\n"));
  bool ended = false;
  EXPECT_EQ(ChunkedBody(next->ReadResponse(), ended).size(), 10u);
  EXPECT_TRUE(ended);
  EXPECT_LT(read.load(), kSize / 2) << "the second answer came only once the download was (nearly) done";
  hurry = true;
  reader.join();

  const std::string answer = slow->ReadResponse();
  std::string content;
  {
    std::ifstream in(big, std::ios::binary);
    content.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_TRUE(ChunkedBody(answer, ended) == content);
  EXPECT_TRUE(ended);
  // The file's bytes in chunks of 256 KiB, as the written path sends them.
  EXPECT_TRUE(answer.find("\r\n\r\n40000\r\n") != std::string::npos);
  EXPECT_EQ(answer.size() - answer.find("\r\n\r\n") - 4, kSize + 128 * (5 + 2 + 2) + 5);
  EXPECT_EQ(host->Stop(), 0);
  EXPECT_EQ(LoggedBytes("/file"), (std::vector<uint64_t>{kSize, 10}));
}

// A file cut short while it is sent ends the connection where the file
// ended, without the last chunk, and the access log counts what was sent.
TEST_P(TransmitTest, FileCutShortWhileSentEndsTheConnection) {
  auto host = StartHost({"--write-timeout-ms", "10000"});
  constexpr size_t kSize = 64u << 20;
  const std::string big = MakeFile("big", kSize);
  auto client = Connect(host->port());
  ASSERT_TRUE(client->Send("GET /file?" + big + " HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(client->Await(100));  // the answer has begun
  fs::resize_file(big, 1u << 20);

  const std::string answer = client->ReadResponse();
  bool ended = false;
  const std::string body = ChunkedBody(answer, ended);
  EXPECT_FALSE(ended);
  EXPECT_GE(body.size(), 1u << 20);
  EXPECT_LT(body.size(), kSize);
  EXPECT_TRUE(client->ClosedByServer());
  EXPECT_EQ(host->Stop(), 0);
  EXPECT_EQ(LoggedBytes("/file"), std::vector<uint64_t>{body.size()});
}

}  // namespace

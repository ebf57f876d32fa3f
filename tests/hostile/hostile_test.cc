// The hostile-client suite: each attack against vok-httpd with its default
// limits, bounded in time, over plain HTTP and over TLS where the attack
// means the same there; then the attacks on TLS itself. Throughout each, the
// server's resident memory stays under 512 MiB and a device's upload and
// confirmation (over the attacked transport) are answered within 2 s. Run
// by `make test-hostile`, not by `make test`.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/hostile/tls_attacks.h"
#include "tests/support/fake_ecb.h"
#include "tests/support/silent_server.h"
#include "tests/wire/tls_harness.h"

namespace {

using namespace std::chrono_literals;
using hostile::Outcome;
using hostile::Watch;

constexpr uint64_t kCeilingKib = 512 * 1024;
constexpr double kDeviceDeadlineMs = 2000;

namespace fs = std::filesystem;

// The server's certificate, made once for the whole suite and removed at its end.
const fs::path& CertificateFolder() {
  static const struct Folder {
    Folder() : path(fs::path(testing::TempDir()) / ("vok-hostile-tls-" + std::to_string(getpid()))) {
      fs::create_directories(path);
      wire_test::MakeCertificate(path, "server");
    }
    ~Folder() { fs::remove_all(path); }
    fs::path path;
  } folder;
  return folder.path;
}

// Runs each test against its own server, over plain HTTP or TLS.
class HostileBase : public testing::Test {
 protected:
  virtual bool tls() const = 0;
  hostile::Target target() const { return hostile::Target(host_->port(), tls()); }

  void StartServer(std::vector<std::string> extra = {}, std::optional<rlimit> nofile = std::nullopt) {
    drive_.WriteSettings(hostile::kSettings);
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--drive-root", drive_.root().string(),
                                     "--extension", (wire_test::BuildDir() / "lib" / "vokmobile.so").string()};
    if (tls()) {
      fs::path pair = certificate_.empty() ? CertificateFolder() / "server" : certificate_;
      args.insert(args.end(), {"--tls-cert", pair.string() + ".crt", "--tls-key", pair.string() + ".key"});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    host_ = std::make_unique<wire_test::HostProcess>(args, nofile);
    ASSERT_GT(host_->port(), 0) << host_->first_line();
  }

  // The standing checks, after the attack.
  void ExpectServerHeld(Watch& watch, const char* source = nullptr) {
    watch.Stop();
    std::printf("   resident peak %.1f MiB, device batches %zu, p99 %.1f ms, worst %.1f ms\n",
                static_cast<double>(watch.peak_kib()) / 1024, watch.batches(), watch.quantile_ms(0.99),
                watch.worst_ms());
    EXPECT_LT(watch.peak_kib(), kCeilingKib);
    EXPECT_GT(watch.batches(), 0u);
    EXPECT_EQ(watch.failures(), 0);
    EXPECT_LT(watch.worst_ms(), kDeviceDeadlineMs);
    EXPECT_TRUE(hostile::DeviceBatch(target(), 999999, source)) << "the server did not serve after the attack";
    // A settings file that could not be read never passes for an empty one,
    // which would put the store's batches on drive c.
    EXPECT_FALSE(std::filesystem::exists(drive_.root() / "c" / "VELDOR"));
  }

  vok_test::TempDrive drive_;
  std::unique_ptr<wire_test::HostProcess> host_;
  fs::path certificate_;  // the certificate's and key's path but for .crt and .key; empty: the suite's
};

// The attacks that mean the same over either transport.
class HostileTest : public HostileBase, public testing::WithParamInterface<bool> {
 protected:
  bool tls() const override { return GetParam(); }
};
INSTANTIATE_TEST_SUITE_P(Transports, HostileTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Tls" : "Plain"; });

// The attacks on what the extension does, the same whatever the transport.
class ExtensionHostileTest : public HostileBase {
 protected:
  bool tls() const override { return false; }
};

// The attacks on TLS itself.
class TlsHostileTest : public HostileBase {
 protected:
  bool tls() const override { return true; }
};

TEST_P(HostileTest, EndlessChunkExtensions) {
  StartServer();
  Watch watch(host_->pid(), target());
  Outcome out;
  // Rounds of 64 connections for 5 s.
  for (auto until = hostile::Clock::now() + 5000ms; hostile::Clock::now() < until;) {
    hostile::EndlessChunkLines(target(), 64, 16 << 20, false, out);
  }
  EXPECT_EQ(out.answered, out.connections);
  ExpectServerHeld(watch);
}

TEST_P(HostileTest, EndlessTrailers) {
  StartServer();
  Watch watch(host_->pid(), target());
  Outcome out;
  // Rounds of 64 connections for 5 s.
  for (auto until = hostile::Clock::now() + 5000ms; hostile::Clock::now() < until;) {
    hostile::EndlessChunkLines(target(), 64, 16 << 20, true, out);
  }
  EXPECT_EQ(out.answered, out.connections);
  ExpectServerHeld(watch);
}

TEST_P(HostileTest, PartSentBodiesOnThousandsOfConnections) {
  // 2,000 connections with 1 MiB bodies short of their last byte: 2 GB that
  // memory alone would have to hold.
  StartServer();
  Watch watch(host_->pid(), target());
  Outcome out;
  hostile::PartSentBodies(target(), 2000, 1 << 20, 2000ms, out);
  EXPECT_GT(out.connections, 1900);
  ExpectServerHeld(watch);
}

TEST_P(HostileTest, BodiesTricklingOnMoreConnectionsThanWorkers) {
  // 64 connections announce 64 MiB and send a byte a second.
  StartServer();
  Watch watch(host_->pid(), target());
  Outcome out;
  hostile::TricklingBodies(target(), 64, 64 << 20, 1000ms, 8000ms, out);
  EXPECT_EQ(out.connections, 64);
  ExpectServerHeld(watch);
}

TEST_P(HostileTest, ClientsThatNeverRead) {
  // 64 connections ask four times each for a 1 MiB batch and never read.
  std::string big = "<lote>" + std::string(1 << 20, 'a') + "</lote>";
  drive_.WriteFile("D:\\Pedidos\\VELDOR\\grande.xml", big);
  StartServer();
  Watch watch(host_->pid(), target());
  Outcome out;
  hostile::NonReaders(target(), 64, "arq=D%3A%5CPedidos%5CVELDOR%5Cgrande.xml", 4, 8000ms, out);
  EXPECT_EQ(out.connections, 64);
  ExpectServerHeld(watch);
}

TEST_P(HostileTest, TricklingAfterARefusal) {
  // 200 refused clients go on sending a byte every 500 ms; the lingering
  // close still ends within its 5 s.
  StartServer();
  Watch watch(host_->pid(), target());
  Outcome out;
  hostile::TricklingAfterRefusal(target(), 200, 500ms, 9000ms, out);
  EXPECT_EQ(out.answered, out.connections);
  ExpectServerHeld(watch);
}

TEST_P(HostileTest, SlowlorisPastTheDescriptorLimit) {
  // At a descriptor limit of 1,024, 1,100 half-sent headers from one address:
  // the server keeps descriptors for its files and, with a bound per
  // address, slots for the devices at other addresses.
  StartServer({"--max-connections-per-address", "256"}, rlimit{1024, 1024});
  Outcome out;
  auto held = hostile::HalfHeaders(target(), 1100, out);
  Watch watch(host_->pid(), target(), "127.0.0.2");
  std::this_thread::sleep_for(5000ms);
  // Over TLS, the connections closed at the bound fail their handshake.
  EXPECT_EQ(out.connections, tls() ? 256 : 1100);
  ExpectServerHeld(watch, "127.0.0.2");
}

// Attacks that reach the extension.

// Posts `body` to `target` on `connections` connections at once. Counts the
// answers that start with `status`.
void PostOnConnections(const hostile::Target& to, int connections, const std::string& target,
                       const std::string& body, const char* status, Outcome& out) {
  const std::string request = hostile::Post(target, body);
  hostile::OnThreads(connections, [&](int) {
    auto client = hostile::Connect(to, 30000);
    out.connections++;
    if (client->Send(request) && client->ReadResponse().starts_with(status)) out.answered++;
  });
}

TEST_P(HostileTest, HugeFormsOfEmptyEntriesAndOneHugeField) {
  // 16 bodies of 63 MiB "&" (a record per empty entry would take gigabytes),
  // then 8 uploads of a 60 MiB field: the extension's copies of the bodies
  // are held within the server's memory budget.
  StartServer();
  Watch watch(host_->pid(), target());
  Outcome empty_entries, one_field;
  PostOnConnections(target(), 16, "/uploadxml", std::string(63 << 20, '&'),
                    "HTTP/1.1 500 Internal Server Error\r\n", empty_entries);
  const std::string fields =
      "loja=VELDOR&tag=TM0001&representante=1234&coddh=20261224999999999&totallote=00012345&xmldata=";
  PostOnConnections(target(), 8, "/uploadxml", fields + std::string(60 << 20, 'a'), "HTTP/1.1 ", one_field);
  EXPECT_EQ(empty_entries.connections, 16);
  EXPECT_EQ(one_field.answered, 8);
  ExpectServerHeld(watch);
}

TEST_F(ExtensionHostileTest, LoginChecksAgainstADatabaseThatNeverAnswers) {
  // 64 callers of /listamanuais while the support database accepts and never
  // answers: the login checks hold only a few workers.
  vok_test::SilentServer silent;
  ASSERT_GT(silent.port(), 0);
  drive_.WriteSettings(std::string(hostile::kSettings) + "[VOK.FrameWork]\r\nPathManuais=D:\\Manuais\r\nDBSuporte=" +
                       silent.Database() + "\r\n");
  std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--drive-root", drive_.root().string(),
                                   "--extension", (wire_test::BuildDir() / "lib" / "vokmobile.so").string()};
  host_ = std::make_unique<wire_test::HostProcess>(args, std::nullopt);
  ASSERT_GT(host_->port(), 0) << host_->first_line();
  Watch watch(host_->pid(), target());
  Outcome out;
  PostOnConnections(target(), 64, "/listamanuais", "u=sysdba&p=x", "HTTP/1.1 200 OK\r\n", out);
  EXPECT_EQ(out.answered, 64);
  ExpectServerHeld(watch);
}

TEST_F(ExtensionHostileTest, HugeMaskOverThousandsOfFiles) {
  // /listaarquivos with a 16 MiB mask of "*" over 2,000 files, 8 at once.
  for (int i = 0; i < 2000; ++i) {
    drive_.WriteFile("D:\\Pedidos\\VELDOR\\TM" + std::to_string(i) + ".xml", "x");
  }
  StartServer();
  Watch watch(host_->pid(), target());
  Outcome out;
  PostOnConnections(target(), 8, "/listaarquivos", "loja=VELDOR&filtro=" + std::string(16 << 20, '*'),
                    "HTTP/1.1 200 OK\r\n", out);
  EXPECT_EQ(out.answered, 8);
  ExpectServerHeld(watch);
}

// --- Attacks on TLS itself --------------------------------------------------

TEST_F(TlsHostileTest, ThousandsOfHandshakesThatNeverEnd) {
  // 2,000 connections send half a ClientHello or a whole one and nothing
  // after; a handshake deadline of 5 s (30 s by default) closes them all.
  StartServer({"--header-timeout-ms", "5000"});
  Watch watch(host_->pid(), target());
  Outcome out;
  auto held = hostile::UnfinishedHandshakes(host_->port(), 2000, out);
  EXPECT_EQ(out.connections, 2000);
  std::this_thread::sleep_for(4000ms);
  ExpectServerHeld(watch);
  int closed = 0;
  for (auto& c : held) closed += c->ClosedRaw() ? 1 : 0;
  EXPECT_EQ(closed, 2000);
}

TEST_F(TlsHostileTest, HandshakesSentAByteAtATime) {
  // 100 handshakes at once, each byte 10 ms after the one before, then a
  // device's batch on each.
  StartServer();
  Watch watch(host_->pid(), target());
  Outcome out;
  hostile::ByteByByteHandshakes(host_->port(), 100, 10ms, out);
  EXPECT_EQ(out.connections, 100);
  EXPECT_EQ(out.answered, 100);
  ExpectServerHeld(watch);
}

TEST_F(TlsHostileTest, BodiesInRecordsOfOneByte) {
  // 8 uploads of a 1 MiB batch at once, every byte in a record of its own
  // (23 encrypted bytes each): each batch is stored whole.
  StartServer();
  Watch watch(host_->pid(), target());
  Outcome out;
  hostile::OneByteRecords(host_->port(), 8, 1 << 20, out);
  EXPECT_EQ(out.answered, 8);
  ExpectServerHeld(watch);
  // The batch is the field's text with a line end, as the extension stores it.
  const std::string batch = std::string(1 << 20, 'r') + "\r\n";
  int whole = 0;
  for (const auto& entry : fs::directory_iterator(drive_.root() / "d" / "Pedidos" / "VELDOR")) {
    if (!entry.path().filename().string().starts_with("TM0003")) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    whole += std::string(std::istreambuf_iterator<char>(in), {}) == batch ? 1 : 0;
  }
  EXPECT_EQ(whole, 8);
}

TEST_F(TlsHostileTest, ClientsThatStopReadingInTheMiddleOfARecord) {
  // 64 connections ask four times each for a 1 MiB batch, read 10,000
  // encrypted bytes (part of the first record of the body) and stop for 8 s;
  // then each reads every answer whole.
  std::string big = "<lote>" + std::string(1 << 20, 'a') + "</lote>";
  drive_.WriteFile("D:\\Pedidos\\VELDOR\\grande.xml", big);
  StartServer();
  const std::string form = "arq=D%3A%5CPedidos%5CVELDOR%5Cgrande.xml";
  size_t answer_size = 0;
  {
    auto client = hostile::Connect(target(), 5000);
    ASSERT_TRUE(client->Send(hostile::Post("/lerxml", form)));
    std::string answer = client->ReadResponse();
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 200);
    answer_size = answer.size() - answer.find("\r\n\r\n") - 4;
  }
  Watch watch(host_->pid(), target());
  Outcome out;
  hostile::StopReadingMidRecord(host_->port(), 64, form, 4, 10000, answer_size, 8000ms, out);
  EXPECT_EQ(out.connections, 64);
  EXPECT_EQ(out.answered, 64);
  ExpectServerHeld(watch);
}

TEST_F(TlsHostileTest, RenegotiationAndKeyUpdateRequests) {
  // For 5 s, 32 TLS 1.2 clients ask to renegotiate, each time on a new
  // connection, and 32 TLS 1.3 clients ask for 100 key updates before each
  // request: no renegotiation goes through, and the requests are answered.
  StartServer();
  Watch watch(host_->pid(), target());
  Outcome out;
  std::atomic<int> renegotiated{0};
  hostile::RenegotiationRequests(host_->port(), 64, 5000ms, renegotiated, out);
  EXPECT_GT(out.connections, 64);
  EXPECT_EQ(renegotiated, 0);
  EXPECT_GT(out.answered, 32);
  ExpectServerHeld(watch);
}

TEST_F(TlsHostileTest, CertificateReloadsUnderLoad) {
  // 100 SIGHUPs, each with a new certificate and key, while 8 clients send
  // device batches on new connections without a pause and 8 more on one
  // kept-alive connection each: every batch is answered, and each new
  // certificate is served soon after its SIGHUP.
  constexpr int kReloads = 100;
  fs::path folder = drive_.root() / "certificates";
  fs::create_directories(folder);
  hostile::OnThreads(10, [&](int t) {
    for (int i = t; i < kReloads; i += 10) wire_test::MakeCertificate(folder, "reload-" + std::to_string(i));
  });
  auto install = [&](const std::string& name) {
    for (const char* ext : {".key", ".crt"}) {
      fs::copy_file(folder / (name + ext), folder / ("live.new" + std::string(ext)), fs::copy_options::overwrite_existing);
      fs::rename(folder / ("live.new" + std::string(ext)), folder / ("live" + std::string(ext)));
    }
  };
  fs::copy_file(CertificateFolder() / "server.crt", folder / "server.crt");
  fs::copy_file(CertificateFolder() / "server.key", folder / "server.key");
  install("server");
  certificate_ = folder / "live";
  StartServer();
  // The store folder first: its making by many uploads at once is not what
  // this test is about.
  ASSERT_TRUE(hostile::DeviceBatch(target(), 999998));
  Watch watch(host_->pid(), target());

  std::atomic<bool> stop{false};
  std::atomic<int> batches{0}, failures{0};
  std::vector<std::thread> load;
  for (int t = 0; t < 16; ++t) {
    load.emplace_back([&, t] {
      const char* tag = t < 8 ? "TM0005" : "TM0006";
      std::unique_ptr<hostile::Client> kept;
      for (int serial = t * 100000; !stop; ++serial) {
        if (t < 8 || !kept) kept = hostile::Connect(target(), 5000);
        bool ok = hostile::DeviceBatchOn(*kept, serial, tag);
        ++batches;
        if (!ok) ++failures;
      }
    });
  }
  int served = 0;
  for (int i = 0; i < kReloads; ++i) {
    std::string name = "reload-" + std::to_string(i);
    install(name);
    kill(host_->pid(), SIGHUP);
    for (auto until = hostile::Clock::now() + 2000ms; hostile::Clock::now() < until;) {
      hostile::BufferedTlsClient probe(host_->port());
      if (probe.Handshake() && probe.PeerName() == name) {
        ++served;
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
  }
  stop = true;
  for (auto& t : load) t.join();
  std::printf("   %d reloads served, %d batches during them\n", served, batches.load());
  EXPECT_EQ(served, kReloads);
  EXPECT_EQ(failures, 0);
  EXPECT_GT(batches, 1000);
  ExpectServerHeld(watch);
}

// --- Full disks (loop-mounted by scripts/full-disk-test.sh) ----------------

// Plain HTTP against a server whose spool folder or access log is on a
// small file system of its own, named by the environment.
class FullDiskTest : public HostileBase {
 protected:
  bool tls() const override { return false; }

  // Returns the folder `variable` names, or empty when the test is not run
  // by the script.
  static fs::path Mounted(const char* variable) {
    const char* value = std::getenv(variable);
    return value ? fs::path(value) : fs::path();
  }

  // Starts the server with its standard error going to `stderr_file`.
  void StartServerLogging(std::vector<std::string> extra, const fs::path& stderr_file) {
    int saved = dup(STDERR_FILENO);
    int file = open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    dup2(file, STDERR_FILENO);
    StartServer(std::move(extra));
    dup2(saved, STDERR_FILENO);
    close(file);
    close(saved);
  }

  static std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static uint64_t FreeBytes(const fs::path& folder) { return fs::space(folder).available; }
};

// The batch of `serial` from device TM0007 with `size` bytes of data.
std::string LargeUpload(int serial, size_t size) {
  return hostile::Post("/uploadxml", "loja=VELDOR&tag=TM0007&representante=1234&coddh=20261224" +
                                         std::to_string(100000000 + serial) + "&totallote=00012345&xmldata=" +
                                         std::string(size, 's'));
}

TEST_F(FullDiskTest, ASpoolFolderThatFillsUp) {
  // 16 clients upload batches of 6 MiB (spooled past the first 1 MiB) for
  // 6 s into a spool folder of 32 MiB: some are stored, the rest get 503;
  // the devices' batches go on; nothing is half-written, and the spool's
  // space comes back.
  fs::path spool = Mounted("VOK_FULL_DISK_SPOOL");
  if (spool.empty()) GTEST_SKIP() << "run by scripts/full-disk-test.sh";
  const uint64_t free_before = FreeBytes(spool);
  const size_t size = 6 << 20;
  StartServerLogging({"--spool-dir", spool.string()}, drive_.root() / "stderr.txt");
  // The store folder first: its making by many uploads at once is not what
  // this test is about.
  ASSERT_TRUE(hostile::DeviceBatch(target(), 999998));
  Watch watch(host_->pid(), target());
  std::atomic<int> stored{0}, refused{0}, other{0};
  auto until = hostile::Clock::now() + 6000ms;
  hostile::OnThreads(16, [&](int t) {
    for (int k = 0; hostile::Clock::now() < until; ++k) {
      hostile::Client client(host_->port(), 30000);
      client.Send(LargeUpload(t * 1000 + k, size));
      std::string answer = client.ReadResponse();
      if (answer.starts_with("HTTP/1.1 200 OK\r\n")) {
        ++stored;
      } else if (answer.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) {
        ++refused;
      } else {
        ++other;
      }
    }
  });
  std::printf("   %d large batches stored, %d refused\n", stored.load(), refused.load());
  EXPECT_GT(stored, 0);
  EXPECT_GT(refused, 0);
  EXPECT_EQ(other, 0);
  ExpectServerHeld(watch);
  EXPECT_NE(ReadFile(drive_.root() / "stderr.txt").find("cannot write a temporary file in " + spool.string()),
            std::string::npos);

  // Every stored batch whole, no other and no temporary.
  const std::string batch = std::string(size, 's') + "\r\n";
  int whole = 0, broken = 0;
  for (const auto& entry : fs::directory_iterator(drive_.root() / "d" / "Pedidos" / "VELDOR")) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(".")) ++broken;
    if (!name.starts_with("TM0007")) continue;
    (ReadFile(entry.path()) == batch ? whole : broken)++;
  }
  EXPECT_EQ(whole, stored);
  EXPECT_EQ(broken, 0);
  // The spool files went with their requests.
  EXPECT_GE(FreeBytes(spool) + (1 << 20), free_before);
}

TEST_F(FullDiskTest, AFullLogDisk) {
  // The access log's file system fills up: requests go on, one line on
  // standard error says so; once space returns the log goes on with whole
  // lines, and one more line says that.
  fs::path folder = Mounted("VOK_FULL_DISK_LOG");
  if (folder.empty()) GTEST_SKIP() << "run by scripts/full-disk-test.sh";
  fs::path log = folder / "access.log";
  fs::path errors = drive_.root() / "stderr.txt";
  StartServerLogging({"--access-log", log.string()}, errors);
  int serial = 0;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(hostile::DeviceBatch(target(), serial++));

  // Fill the disk.
  {
    int fd = open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    std::string block(64 * 1024, 'f');
    for (size_t step : {size_t{64 * 1024}, size_t{4096}, size_t{1}}) {
      while (write(fd, block.data(), step) == static_cast<ssize_t>(step)) {
      }
    }
    fsync(fd);
    close(fd);
  }
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(hostile::DeviceBatch(target(), serial++)) << i;
  std::string full = ReadFile(errors);

  // Give the space back (committed, so that the file system may hand it out).
  fs::remove(folder / "filler");
  sync();
  size_t before = fs::file_size(log);
  for (int i = 0; i < 500 && fs::file_size(log) == before; ++i) {
    EXPECT_TRUE(hostile::DeviceBatch(target(), serial++));
    std::this_thread::sleep_for(10ms);
  }
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(hostile::DeviceBatch(target(), serial++));
  EXPECT_EQ(host_->Stop(), 0);

  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(full, "cannot write " + log.string() + ": No space left on device"), 1u) << full;
  std::string all = ReadFile(errors);
  EXPECT_EQ(count(all, "cannot write " + log.string()), 1u) << all;
  EXPECT_EQ(count(all, log.string() + " written again after "), 1u) << all;
  // The lines after the space came back are whole.
  std::string text = ReadFile(log);
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 40u);
  static const std::regex kWhole(R"(127\.0\.0\.1 - - \[[^\]]+\] "POST /(uploadxml|xmlverify) HTTP/1\.1" 200 (\d+|-) "-" "-")");
  for (size_t i = lines.size() - 20; i < lines.size(); ++i) EXPECT_TRUE(std::regex_match(lines[i], kWhole)) << lines[i];
  EXPECT_GE(count(text, "\"POST /uploadxml HTTP/1.1\" 200"), 20u);
}

}  // namespace

// The hostile-client suite: each attack against vok-httpd with its default
// limits, bounded in time. Throughout each, the server's resident memory
// stays under 512 MiB and a device's upload and confirmation are answered
// within 2 s. Run by `make test-hostile`, not by `make test`.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/hostile/attacks.h"
#include "tests/support/fake_ecb.h"
#include "tests/support/silent_server.h"

namespace {

using namespace std::chrono_literals;
using hostile::Outcome;
using hostile::Watch;

constexpr uint64_t kCeilingKib = 512 * 1024;
constexpr double kDeviceDeadlineMs = 2000;

class HostileTest : public testing::Test {
 protected:
  void StartServer(std::vector<std::string> extra = {}, std::optional<rlimit> nofile = std::nullopt) {
    drive_.WriteSettings(hostile::kSettings);
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--drive-root", drive_.root().string(),
                                     "--extension", (wire_test::BuildDir() / "lib" / "vokmobile.so").string()};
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
    EXPECT_TRUE(hostile::DeviceBatch(host_->port(), 999999, source)) << "the server did not serve after the attack";
    // A settings file that could not be read never passes for an empty one,
    // which would put the store's batches on drive c.
    EXPECT_FALSE(std::filesystem::exists(drive_.root() / "c" / "VELDOR"));
  }

  vok_test::TempDrive drive_;
  std::unique_ptr<wire_test::HostProcess> host_;
};

TEST_F(HostileTest, EndlessChunkExtensions) {
  StartServer();
  Watch watch(host_->pid(), host_->port());
  Outcome out;
  // Rounds of 64 connections for 5 s.
  for (auto until = hostile::Clock::now() + 5000ms; hostile::Clock::now() < until;) {
    hostile::EndlessChunkLines(host_->port(), 64, 16 << 20, false, out);
  }
  EXPECT_EQ(out.answered, out.connections);
  ExpectServerHeld(watch);
}

TEST_F(HostileTest, EndlessTrailers) {
  StartServer();
  Watch watch(host_->pid(), host_->port());
  Outcome out;
  // Rounds of 64 connections for 5 s.
  for (auto until = hostile::Clock::now() + 5000ms; hostile::Clock::now() < until;) {
    hostile::EndlessChunkLines(host_->port(), 64, 16 << 20, true, out);
  }
  EXPECT_EQ(out.answered, out.connections);
  ExpectServerHeld(watch);
}

TEST_F(HostileTest, PartSentBodiesOnThousandsOfConnections) {
  // 2,000 connections with 1 MiB bodies short of their last byte: 2 GB that
  // memory alone would have to hold.
  StartServer();
  Watch watch(host_->pid(), host_->port());
  Outcome out;
  hostile::PartSentBodies(host_->port(), 2000, 1 << 20, 2000ms, out);
  EXPECT_GT(out.connections, 1900);
  ExpectServerHeld(watch);
}

TEST_F(HostileTest, BodiesTricklingOnMoreConnectionsThanWorkers) {
  // 64 connections announce 64 MiB and send a byte a second.
  StartServer();
  Watch watch(host_->pid(), host_->port());
  Outcome out;
  hostile::TricklingBodies(host_->port(), 64, 64 << 20, 1000ms, 8000ms, out);
  EXPECT_EQ(out.connections, 64);
  ExpectServerHeld(watch);
}

TEST_F(HostileTest, ClientsThatNeverRead) {
  // 64 connections ask four times each for a 1 MiB batch and never read.
  std::string big = "<lote>" + std::string(1 << 20, 'a') + "</lote>";
  drive_.WriteFile("D:\\Pedidos\\VELDOR\\grande.xml", big);
  StartServer();
  Watch watch(host_->pid(), host_->port());
  Outcome out;
  hostile::NonReaders(host_->port(), 64, "arq=D%3A%5CPedidos%5CVELDOR%5Cgrande.xml", 4, 8000ms, out);
  EXPECT_EQ(out.connections, 64);
  ExpectServerHeld(watch);
}

TEST_F(HostileTest, TricklingAfterARefusal) {
  // 200 refused clients go on sending a byte every 500 ms; the lingering
  // close still ends within its 5 s.
  StartServer();
  Watch watch(host_->pid(), host_->port());
  Outcome out;
  hostile::TricklingAfterRefusal(host_->port(), 200, 500ms, 9000ms, out);
  EXPECT_EQ(out.answered, out.connections);
  ExpectServerHeld(watch);
}

TEST_F(HostileTest, SlowlorisPastTheDescriptorLimit) {
  // At a descriptor limit of 1,024, 1,100 half-sent headers from one address:
  // the server keeps descriptors for its files and, with a bound per
  // address, slots for the devices at other addresses.
  StartServer({"--max-connections-per-address", "256"}, rlimit{1024, 1024});
  Outcome out;
  auto held = hostile::HalfHeaders(host_->port(), 1100, out);
  Watch watch(host_->pid(), host_->port(), "127.0.0.2");
  std::this_thread::sleep_for(5000ms);
  EXPECT_EQ(out.connections, 1100);
  ExpectServerHeld(watch, "127.0.0.2");
}

// Attacks that reach the extension.

// Posts `body` to `target` on `connections` connections at once. Counts the
// answers that start with `status`.
void PostOnConnections(int port, int connections, const std::string& target, const std::string& body,
                       const char* status, Outcome& out) {
  const std::string request = hostile::Post(target, body);
  hostile::OnThreads(connections, [&](int) {
    hostile::Client client(port, 30000);
    out.connections++;
    if (client.Send(request) && client.ReadResponse().starts_with(status)) out.answered++;
  });
}

TEST_F(HostileTest, HugeFormsOfEmptyEntriesAndOneHugeField) {
  // 16 bodies of 63 MiB "&" (a record per empty entry would take gigabytes),
  // then 8 uploads of a 60 MiB field: the extension's copies of the bodies
  // are held within the server's memory budget.
  StartServer();
  Watch watch(host_->pid(), host_->port());
  Outcome empty_entries, one_field;
  PostOnConnections(host_->port(), 16, "/uploadxml", std::string(63 << 20, '&'),
                    "HTTP/1.1 500 Internal Server Error\r\n", empty_entries);
  const std::string fields =
      "loja=VELDOR&tag=TM0001&representante=1234&coddh=20261224999999999&totallote=00012345&xmldata=";
  PostOnConnections(host_->port(), 8, "/uploadxml", fields + std::string(60 << 20, 'a'), "HTTP/1.1 ", one_field);
  EXPECT_EQ(empty_entries.connections, 16);
  EXPECT_EQ(one_field.answered, 8);
  ExpectServerHeld(watch);
}

TEST_F(HostileTest, LoginChecksAgainstADatabaseThatNeverAnswers) {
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
  Watch watch(host_->pid(), host_->port());
  Outcome out;
  PostOnConnections(host_->port(), 64, "/listamanuais", "u=sysdba&p=x", "HTTP/1.1 200 OK\r\n", out);
  EXPECT_EQ(out.answered, 64);
  ExpectServerHeld(watch);
}

TEST_F(HostileTest, HugeMaskOverThousandsOfFiles) {
  // /listaarquivos with a 16 MiB mask of "*" over 2,000 files, 8 at once.
  for (int i = 0; i < 2000; ++i) {
    drive_.WriteFile("D:\\Pedidos\\VELDOR\\TM" + std::to_string(i) + ".xml", "x");
  }
  StartServer();
  Watch watch(host_->pid(), host_->port());
  Outcome out;
  PostOnConnections(host_->port(), 8, "/listaarquivos", "loja=VELDOR&filtro=" + std::string(16 << 20, '*'),
                    "HTTP/1.1 200 OK\r\n", out);
  EXPECT_EQ(out.answered, 8);
  ExpectServerHeld(watch);
}

}  // namespace

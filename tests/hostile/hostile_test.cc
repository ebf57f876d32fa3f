// The hostile-client suite: each attack against vok-httpd with its default
// limits, bounded in time. Throughout each, the server's resident memory
// stays under 512 MiB and a device's upload and confirmation are answered
// within 2 s. Run by `make test-hostile`, not by `make test`.
#include <gtest/gtest.h>

#include "tests/hostile/attacks.h"
#include "tests/support/fake_ecb.h"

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

}  // namespace

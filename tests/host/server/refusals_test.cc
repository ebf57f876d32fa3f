// The host's refusals: their kinds, the counts of the last hour, the rate
// limit of handshake lines; and the access log on a disk that takes no more.
#include "host/server/refusals.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using host::LogRateLimit;
using host::Refusal;
using host::RefusalCounts;
using Clock = std::chrono::steady_clock;
using std::chrono::minutes;
using std::chrono::seconds;

TEST(RefusalsTest, EveryKindHasANameAStatusAndAMeaning) {
  std::set<std::string_view> names;
  for (const auto& kind : host::kRefusalKinds) {
    // insert returns false in second when the name is already there, so this fails on two kinds
    // with the same name.
    EXPECT_TRUE(names.insert(kind.name).second) << kind.name;
    EXPECT_TRUE(kind.status == 400 || kind.status == 413 || kind.status == 431 || kind.status == 503) << kind.name;
    EXPECT_FALSE(kind.meaning.empty()) << kind.name;
  }
  // 503 is a status that a kind may carry, yet it maps to kNone just as 404 and 200 do; only 400,
  // 413 and 431 lead from the status to a kind.
  struct Case {
    int status;
    Refusal kind;
  } cases[] = {{400, Refusal::kBadRequest}, {413, Refusal::kPayloadTooLarge}, {431, Refusal::kHeaderTooLarge},
               {404, Refusal::kNone},      {503, Refusal::kNone},           {200, Refusal::kNone}};
  for (const Case& c : cases) EXPECT_EQ(host::RefusalOfStatus(c.status), c.kind) << c.status;
}

TEST(RefusalsTest, TheLastHourCountsSixtyMinutesAndTheTotalEverything) {
  RefusalCounts counts;
  // The times are made up and passed in, so ninety minutes go by without waiting.
  auto start = Clock::time_point(minutes(1000));
  for (int minute = 0; minute < 90; ++minute) {
    // Minute m gets m % 3 + 1 refusals, a second apart: 1, 2, 3, then 1 again. Every three minutes
    // add 6, so ninety minutes make 180 and the last sixty 120.
    for (int i = 0; i <= minute % 3; ++i) counts.Count(Refusal::kSpoolError, start + minutes(minute) + seconds(i));
  }
  counts.Count(Refusal::kTlsHandshake, start);
  // Minutes 30 to 89: twenty of each of 1, 2 and 3 refusals.
  auto now = start + minutes(89) + seconds(59);
  EXPECT_EQ(counts.LastHour(Refusal::kSpoolError, now), 120u);
  EXPECT_EQ(counts.Total(Refusal::kSpoolError), 180u);
  EXPECT_EQ(counts.LastHour(Refusal::kTlsHandshake, now), 0u);
  EXPECT_EQ(counts.Total(Refusal::kTlsHandshake), 1u);
  // Nothing is counted in between, so the old refusals must drop out by their age when they are
  // read, not only when a new one arrives.
  EXPECT_EQ(counts.LastHour(Refusal::kSpoolError, now + minutes(61)), 0u);
  EXPECT_EQ(counts.LastHour(Refusal::kMemoryBudget, now), 0u);

  // A refusal leaves the hour when its minute is 60 minutes old, though its
  // slot holds it until a later minute reuses it.
  counts.Count(Refusal::kHeaderTooLarge, start);
  EXPECT_EQ(counts.LastHour(Refusal::kHeaderTooLarge, start + minutes(59) + seconds(59)), 1u);
  EXPECT_EQ(counts.LastHour(Refusal::kHeaderTooLarge, start + minutes(60)), 0u);
}

TEST(RefusalsTest, HandshakeLinesAreLimitedPerAddressAndInAll) {
  // At most 3 lines a minute for one address and 5 for all addresses together.
  LogRateLimit limit(3, 5);
  auto now = Clock::time_point(minutes(500));
  struct Case {
    const char* address;
    bool allowed;
  } cases[] = {
      {"10.0.0.1", true}, {"10.0.0.1", true}, {"10.0.0.1", true}, {"10.0.0.1", false},  // three per address
      {"10.0.0.2", true}, {"10.0.0.3", true},                                          // five in all
      {"10.0.0.4", false},
  };
  for (const Case& c : cases) EXPECT_EQ(limit.Allow(c.address, now), c.allowed) << c.address;
  // The next minute starts afresh.
  EXPECT_TRUE(limit.Allow("10.0.0.1", now + minutes(1)));
  EXPECT_TRUE(limit.Allow("10.0.0.4", now + minutes(1)));
}

// --- The access log on a full disk -----------------------------------------

std::string ReadFile(const fs::path& path) {
  // A file that cannot be opened gives an empty string, which the callers see as a log without
  // lines.
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(AccessLogTest, AFullDiskDropsLinesWithOneReportAndTheLogResumes) {
  // The log's path leads to /dev/full, which takes no byte, then to a file.
  fs::path folder = fs::path(testing::TempDir()) / ("vok-access-log-" + std::to_string(getpid()));
  // Clears what an earlier run may have left, since a failed ASSERT returns before the removal at
  // the end of the test.
  fs::remove_all(folder);
  fs::create_directories(folder);
  fs::path path = folder / "access.log";
  // Opening /dev/full succeeds and each write to it fails with "No space left on device", so Open
  // passes and the trouble starts at the first Write.
  fs::create_symlink("/dev/full", path);
  host::AccessLog log;
  std::string error;
  ASSERT_TRUE(log.Open(path.string(), error)) << error;
  host::AccessRecord record;
  record.remote_addr = "127.0.0.1";
  record.request_line = "GET / HTTP/1.1";
  record.status = 200;

  testing::internal::CaptureStderr();
  for (int i = 0; i < 5; ++i) log.Write(record);
  // This removes the link, not the device. The log still has the device open, so it needs the
  // Reopen below to reach the new file.
  fs::remove(path);
  std::ofstream(path).close();
  ASSERT_TRUE(log.Reopen(error)) << error;
  // The first line that gets through ends the run of failures and brings the second report; the
  // next one must add no further message.
  log.Write(record);
  log.Write(record);
  std::string reported = testing::internal::GetCapturedStderr();

  // The whole of stderr is compared: one message for five failed writes, and one with their count
  // after the recovery.
  EXPECT_EQ(reported, "vok-httpd: cannot write " + path.string() +
                          ": No space left on device; requests go on and their lines are dropped until it takes "
                          "them again\nvok-httpd: " + path.string() + " written again after 5 failures\n");
  std::string text = ReadFile(path);
  // Two lines, not seven: the dropped ones are not kept and written later.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  fs::remove_all(folder);
}

TEST(AccessLogTest, AFailedHandshakeIsLoggedWithItsReason) {
  fs::path folder = fs::path(testing::TempDir()) / ("vok-handshake-log-" + std::to_string(getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  host::AccessLog log;
  std::string error;
  ASSERT_TRUE(log.Open((folder / "access.log").string(), error)) << error;
  // More failures than the limit allows lines: each counted, ten logged.
  uint64_t before = host::ProcessRefusals().Total(Refusal::kTlsHandshake);
  for (int i = 0; i < host::kHandshakeLinesPerAddress + 5; ++i) {
    // The quotes in the reason must come out with backslashes, since the reason stands inside the
    // quoted request field of the line.
    host::RecordHandshakeFailure(log, "192.0.2.7", "wrong version number \"x\"");
  }
  // The counter belongs to the process and other tests may have raised it, so only the difference
  // counts. It includes the failures that got no line.
  EXPECT_EQ(host::ProcessRefusals().Total(Refusal::kTlsHandshake) - before, host::kHandshakeLinesPerAddress + 5u);
  std::string text = ReadFile(folder / "access.log");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), host::kHandshakeLinesPerAddress) << text;
  std::string first = text.substr(0, text.find('\n'));
  EXPECT_TRUE(first.starts_with("192.0.2.7 - - [")) << first;
  EXPECT_TRUE(first.ends_with("] \"TLS handshake failed: wrong version number \\\"x\\\"\" 400 - \"-\" \"-\""))
      << first;
  fs::remove_all(folder);
}

}  // namespace

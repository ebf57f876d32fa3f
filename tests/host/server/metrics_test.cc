#include "host/server/metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace host {
namespace {

// Each thread counts into a part of its own; a scrape sums them, the parts
// of threads that have ended included, also once a new thread took them over.
TEST(MetricsTest, CountsOfEveryThreadAreSummedAlsoAfterTheyEnd) {
  Metrics& metrics = ProcessMetrics();
  const uint64_t before = metrics.AnswersWithStatus(299);
  const size_t xmlverify = ActionLabel("/xmlverify");
  auto count_on_threads = [&](int threads, int answers) {
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
      running.emplace_back([&] {
        for (int i = 0; i < answers; ++i) metrics.Answered(xmlverify, 299, 10, 20, std::chrono::milliseconds(2));
      });
    }
    for (auto& t : running) t.join();
  };
  count_on_threads(8, 1000);
  EXPECT_EQ(metrics.AnswersWithStatus(299), before + 8000);
  // These threads take over the ended threads' parts.
  count_on_threads(8, 500);
  EXPECT_EQ(metrics.AnswersWithStatus(299), before + 12000);
  std::string exposition = metrics.Exposition();
  std::string line = "vok_http_requests_total{action=\"/xmlverify\",status=\"299\"} " + std::to_string(before + 12000);
  EXPECT_NE(exposition.find(line + "\n"), std::string::npos) << exposition.substr(0, 2000);
}

// A gauge raised on one thread and lowered on another comes back to where it was.
TEST(MetricsTest, GaugeLoweredOnAnotherThreadComesBack) {
  Metrics& metrics = ProcessMetrics();
  auto waiting = [&] {
    std::string text = metrics.Exposition();
    size_t at = text.find("\nvok_http_requests_waiting_for_worker ");
    return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
  };
  const std::string idle = waiting();
  auto tracked = metrics.TrackWaiting();
  EXPECT_NE(waiting(), idle);
  std::thread([&] { tracked.End(); }).join();
  EXPECT_EQ(waiting(), idle);
}

}  // namespace
}  // namespace host

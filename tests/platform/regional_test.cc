/*
 * Pins down how text becomes integers, decimals and dates, how amounts are printed, and how clock
 * and file times become day numbers. Each refusal is checked through the full exception text, so
 * wording counts as behaviour here. Date cases depend on the process-wide configuration and time
 * cases on the TZ environment variable, so those two groups use fixtures that put the shared state
 * back after each test.
 */
#include "platform/regional.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/config.h"
#include "platform/errors.h"

namespace platform {
namespace {

int ThisYear() {
  const time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  return local.tm_year + 1900;
}

// Only ConversionError is turned into text; another exception type escapes and fails the test. The
// fallback string matches no expected message, so an input that is wrongly accepted also fails the
// comparison.
template <typename Fn>
std::string ConversionMessage(Fn fn) {
  try {
    fn();
  } catch (const ConversionError& e) {
    return e.what();
  }
  return "<no error>";
}

TEST(RegionalTest, StrToInt) {
  EXPECT_EQ(StrToInt("0"), 0);
  EXPECT_EQ(StrToInt("-12"), -12);
  EXPECT_EQ(StrToInt("+7"), 7);
  EXPECT_EQ(StrToInt("2147483647"), 2147483647);
  // The limit is that of a 32-bit int: 2147483647 passes above, one more is refused. Blanks are
  // refused on either side, unlike StrToFloat, which accepts leading ones.
  for (std::string_view bad : {"", "x", "1x", " 1", "1 ", "+-1", "-", "+", "2147483648", "1,5"}) {
    EXPECT_EQ(ConversionMessage([&] { StrToInt(bad); }),
              "'" + std::string(bad) + "' is not a valid integer value")
        << bad;
  }
}

TEST(RegionalTest, StrToFloat) {
  struct Case {
    std::string_view text;
    double value;
  } cases[] = {
      {"000123,45", 123.45}, {"12345,", 12345},   {"0", 0},        {",5", 0.5},
      {"  -1,25  ", -1.25},  {"+3", 3},           {"1,5E2", 150},  {"1e-2", 0.01},
      {"2,5e+1", 25},        {"1e-400", 0},       {"0,1e-330", 0}, {"100000000000000000000", 1e20},
  };
  // Values too small for a double, such as 1e-400, become 0 instead of an error, while too large
  // ones such as 1e999 are refused in the next test.
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(StrToFloat(c.text), c.value) << c.text;
  }
}

TEST(RegionalTest, StrToFloatRefuses) {
  for (std::string_view bad : {"", ",", "  ", "-", "1.5", "1.234,5", "1,2,3", "1e", "1e+",
                               "e5", "12a", "- 1", "1e999", "0,1e400", "0x10", "1 2"}) {
    EXPECT_EQ(ConversionMessage([&] { StrToFloat(bad); }),
              "'" + std::string(bad) + "' is not a valid floating point value")
        << bad;
  }
}

// Halves round away from zero by the decimal value as written: 1.005 is stored slightly below
// that, yet must give 1,01. A negative amount that rounds to zero loses its sign, so -0.001 gives
// 0,00.
TEST(RegionalTest, FormatMoney) {
  struct Case {
    double value;
    std::string_view text;
  } cases[] = {
      {123.45, "123,45"},         {12345, "12.345,00"},      {1234567.8, "1.234.567,80"},
      {0, "0,00"},                {0.5, "0,50"},             {0.005, "0,01"},
      {0.004, "0,00"},            {1.005, "1,01"},           {2.675, "2,68"},
      {999.995, "1.000,00"},      {100000, "100.000,00"},    {-1234.5, "-1.234,50"},
      {-0.001, "0,00"},           {-0.005, "-0,01"},         {1e12, "1.000.000.000.000,00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatMoney(c.value), c.text) << c.value;
  }
  EXPECT_EQ(FormatMoney(StrToFloat("000123,45")), "123,45");
}

class DateTest : public ::testing::Test {
 protected:
  // The configuration outlives a test, so a format left behind would change how later tests read
  // dates.
  void TearDown() override { SetConfig(Config()); }
  static void UseFormat(std::string format) {
    Config config;
    config.short_date_format = std::move(format);
    SetConfig(config);
  }
};

// Dates are days counted from 1899-12-30, with the time as a fraction: 18:00 is 18/24, hence
// 45422.75.
TEST_F(DateTest, ConvertsDates) {
  const int year = ThisYear();
  const double day_zero = EncodeDateTime(1899, 12, 30, 0, 0, 0);
  EXPECT_EQ(day_zero, 0);
  EXPECT_EQ(EncodeDateTime(1900, 1, 1, 0, 0, 0), 2);
  EXPECT_EQ(EncodeDateTime(2024, 5, 10, 0, 0, 0), 45422);
  EXPECT_DOUBLE_EQ(EncodeDateTime(2024, 5, 10, 18, 0, 0), 45422.75);

  struct Case {
    std::string_view text;
    double value;
  } cases[] = {
      {"10/05/2024", 45422},
      {"  10/05/2024", 45422},
      {"1/5/2024", EncodeDateTime(2024, 5, 1, 0, 0, 0)},
      {"29/02/2024", EncodeDateTime(2024, 2, 29, 0, 0, 0)},
      {"10/05", EncodeDateTime(year, 5, 10, 0, 0, 0)},
      {"10/05/0024", EncodeDateTime(24, 5, 10, 0, 0, 0)},  // four digits: as written
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StrToDate(c.text), c.value) << c.text;
  }
}

TEST_F(DateTest, PlacesShortYearsWithinFiftyYears) {
  const int year = ThisYear();
  const int century = year / 100 * 100;
  // The year closest to now inside [now - 50, now + 49].
  for (int yy : {0, 1, 24, 49, 50, 51, 74, 75, 76, 99}) {
    // With 2024 as the current year the window is 1974 to 2073: 49 stays 2049, while 75 first
    // gives 2075, exceeds 2073 and becomes 1975.
    int expected = century + yy;
    if (expected < year - 50) expected += 100;
    if (expected > year + 49) expected -= 100;
    ASSERT_GE(expected, year - 50);
    ASSERT_LE(expected, year + 49);
    const std::string text = "01/01/" + std::to_string(yy);
    EXPECT_EQ(StrToDate(text), EncodeDateTime(expected, 1, 1, 0, 0, 0)) << text;
  }
  // The two edges are neighbouring two-digit years that must land 99 years apart.
  const int near = (year + 49) % 100;
  const int far = (year + 50) % 100;
  EXPECT_EQ(StrToDate("1/1/" + std::to_string(near)), EncodeDateTime(year + 49, 1, 1, 0, 0, 0));
  EXPECT_EQ(StrToDate("1/1/" + std::to_string(far)), EncodeDateTime(year - 50, 1, 1, 0, 0, 0));
}

TEST_F(DateTest, RefusesBadDates) {
  for (std::string_view bad :
       {"", " ", "31/02/2024", "29/02/2023", "10/05/2024x", "10/05/2024 ", "10/13/2024",
        "00/05/2024", "10", "10/", "10//2024", "/05/2024", "10/05/2024/1", "10-05-2024",
        "10/05/10000", "10/05/0000", "a/05/2024", "10/05/-1", "1234567890/1/2024"}) {
    EXPECT_EQ(ConversionMessage([&] { StrToDate(bad); }),
              "'" + std::string(bad) + "' is not a valid date")
        << bad;
  }
}

TEST_F(DateTest, FollowsTheConfiguredFormat) {
  UseFormat("yyyy-mm-dd");
  EXPECT_EQ(StrToDate("2024-05-10"), 45422);
  // Without a year, the remaining parts keep the configured order, here month before day.
  EXPECT_EQ(StrToDate("05-10"), EncodeDateTime(ThisYear(), 5, 10, 0, 0, 0));
  EXPECT_THROW(StrToDate("10/05/2024"), ConversionError);
  UseFormat("M/d/yyyy");
  EXPECT_EQ(StrToDate("5/10/2024"), 45422);
  EXPECT_THROW(StrToDate("13/10/2024"), ConversionError);
}

class TimeZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    had_tz_ = tz != nullptr;
    // Copied because a later setenv may invalidate the pointer getenv returned.
    if (had_tz_) saved_ = tz;
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void UseTimeZone(const char* tz) {
    setenv("TZ", tz, 1);
    // localtime_r need not reread TZ by itself, so the change is applied explicitly.
    tzset();
  }

 private:
  bool had_tz_ = false;
  std::string saved_;
};

TEST_F(TimeZoneTest, FileTimesAreLocalAndTruncatedToTwoSeconds) {
  // 2024-05-10 10:00:01.9 UTC
  const timespec utc{1715335201, 900000000};
  UseTimeZone("UTC");
  EXPECT_DOUBLE_EQ(FileTimeToDateTime(utc), EncodeDateTime(2024, 5, 10, 10, 0, 0));
  const timespec even{1715335202, 0};
  EXPECT_DOUBLE_EQ(FileTimeToDateTime(even), EncodeDateTime(2024, 5, 10, 10, 0, 2));
  // POSIX offsets count westward, so 3 means UTC-3 and 10:00 becomes 07:00.
  UseTimeZone("<-03>3");
  EXPECT_DOUBLE_EQ(FileTimeToDateTime(utc), EncodeDateTime(2024, 5, 10, 7, 0, 0));
  UseTimeZone("<+0530>-5:30");
  EXPECT_DOUBLE_EQ(FileTimeToDateTime(utc), EncodeDateTime(2024, 5, 10, 15, 30, 0));
}

TEST_F(TimeZoneTest, NowIsLocal) {
  UseTimeZone("<+14>-14");
  const double now = Now();
  const time_t t = time(nullptr);
  const double utc_now = static_cast<double>(t) / 86400.0 + 25569.0;  // 1970-01-01
  // The tolerance is five seconds expressed in days, covering the gap between the two clock
  // readings.
  EXPECT_NEAR(now - utc_now, 14.0 / 24.0, 5.0 / 86400.0);
}

}  // namespace
}  // namespace platform

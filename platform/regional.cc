// Number and date conversions with fixed regional settings ("," decimals, "."
// thousands) and the short date format of the Config. Parsing is done here,
// never through the C locale.
#include "platform/regional.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <string>

#include "platform/config.h"
#include "platform/errors.h"

namespace platform {
namespace {

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Days from 1970-01-01 to the civil date (proleptic Gregorian calendar).
constexpr long long DaysFromCivil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

// 1899-12-30, day 0 of the date-time.
constexpr long long kEpochDays = DaysFromCivil(1899, 12, 30);

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

double LocalDateTime(time_t seconds, double fraction_of_second) {
  struct tm local;
  localtime_r(&seconds, &local);
  return EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                        local.tm_hour, local.tm_min, local.tm_sec) +
         fraction_of_second / 86400.0;
}

int CurrentYear() {
  const time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  return local.tm_year + 1900;
}

// The order of day, month and year in a short date format, and its separator.
struct DateFormat {
  char order[3] = {};  // 'd', 'm', 'y' in the format's order
  char separator = '/';
};

DateFormat ParseDateFormat(std::string_view format) {
  DateFormat result;
  std::string order;  // the fields seen, in the format's order
  bool have_separator = false;
  for (char ch : format) {
    const char c = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch | 0x20 : ch);
    if (c == 'd' || c == 'm' || c == 'y') {
      if (order.find(c) == std::string::npos) order += c;
    } else if (!have_separator) {
      result.separator = ch;
      have_separator = true;
    }
  }
  // A format missing a field falls back to day, month, year for the rest.
  for (char c : {'d', 'm', 'y'}) {
    if (order.find(c) == std::string::npos) order += c;
  }
  std::copy_n(order.begin(), 3, result.order);
  return result;
}

// Places a year written with one or two digits within 50 years of now.
int WindowYear(int two_digits, int current) {
  int year = current / 100 * 100 + two_digits;
  if (year < current - 50) year += 100;
  if (year > current + 49) year -= 100;
  return year;
}

// Returns roughly the decimal exponent of a number in from_chars form:
// negative when it lies below 1.
long long Magnitude(std::string_view number) {
  size_t i = number.starts_with('-') ? 1 : 0;
  while (i < number.size() && number[i] == '0') ++i;
  long long magnitude = 0;
  while (i < number.size() && IsDigit(number[i])) ++i, ++magnitude;
  if (magnitude == 0 && i < number.size() && number[i] == '.') {
    ++i;
    while (i < number.size() && number[i] == '0') ++i, --magnitude;
    --magnitude;
  }
  const size_t e = number.find('e');
  if (e != std::string_view::npos) {
    long long exponent = 0;
    const bool negative = number[e + 1] == '-';
    for (size_t k = e + 1 + negative; k < number.size() && exponent < 100000; ++k) {
      exponent = exponent * 10 + (number[k] - '0');
    }
    magnitude += negative ? -exponent : exponent;
  }
  return magnitude;
}

[[noreturn]] void BadDate(std::string_view text) {
  throw ConversionError("'" + std::string(text) + "' is not a valid date");
}

}  // namespace

int StrToInt(std::string_view text) {
  // from_chars takes a "-" but no "+"; the sign must be followed by a digit.
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  const size_t first_digit = !digits.empty() && digits.front() == '-' ? 1 : 0;
  int value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.size() <= first_digit || !IsDigit(digits[first_digit]) ||
      (first_digit == 1 && text.front() == '+') || ec != std::errc() ||
      end != digits.data() + digits.size()) {
    throw ConversionError("'" + std::string(text) + "' is not a valid integer value");
  }
  return value;
}

double StrToFloat(std::string_view text) {
  auto fail = [&text]() -> double {
    throw ConversionError("'" + std::string(text) +
                          "' is not a valid floating point value");
  };
  size_t i = 0;
  size_t end = text.size();
  while (i < end && IsBlank(text[i])) ++i;
  while (end > i && IsBlank(text[end - 1])) --end;

  // Rebuild the number in the form from_chars reads: "." decimals, no "+".
  std::string number;
  if (i < end && (text[i] == '+' || text[i] == '-')) {
    if (text[i] == '-') number += '-';
    ++i;
  }
  bool mantissa_digit = false;
  while (i < end && IsDigit(text[i])) {
    number += text[i++];
    mantissa_digit = true;
  }
  if (i < end && text[i] == ',') {
    number += '.';
    ++i;
    while (i < end && IsDigit(text[i])) {
      number += text[i++];
      mantissa_digit = true;
    }
  }
  if (!mantissa_digit) fail();
  if (i < end && (text[i] == 'e' || text[i] == 'E')) {
    number += 'e';
    ++i;
    if (i < end && (text[i] == '+' || text[i] == '-')) {
      if (text[i] == '-') number += '-';
      ++i;
    }
    if (i == end || !IsDigit(text[i])) fail();
    while (i < end && IsDigit(text[i])) number += text[i++];
  }
  if (i != end) fail();

  double value = 0;
  const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Too small to hold converts to zero; too large is no value.
    return Magnitude(number) < 0 ? 0.0 : fail();
  }
  if (ec != std::errc() || ptr != number.data() + number.size()) fail();
  return value;
}

std::string FormatMoney(double value) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";

  // Round in decimal from the 15 significant digits a double holds, so that
  // 1,005 becomes 1,01 as it reads, not 1,00 as it is stored.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value),
                                    std::chars_format::scientific, 14);
  const std::string_view sci(buffer, static_cast<size_t>(result.ptr - buffer));
  const size_t e = sci.find('e');
  std::string digits;  // 15 significant digits
  for (char c : sci.substr(0, e)) {
    if (IsDigit(c)) digits += c;
  }
  int exponent = 0;
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exponent);

  // Hundredths: the digits up to two places after the point, plus one digit
  // for rounding half away from zero.
  const int keep = exponent + 3;  // digits before the point plus two
  std::string cents;
  bool round_up = false;
  if (keep <= 0) {
    cents = "0";
    round_up = keep == 0 && digits[0] >= '5';
  } else {
    for (int k = 0; k < keep; ++k) {
      cents += k < static_cast<int>(digits.size()) ? digits[k] : '0';
    }
    round_up = keep < static_cast<int>(digits.size()) && digits[keep] >= '5';
  }
  if (round_up) {
    int k = static_cast<int>(cents.size()) - 1;
    while (k >= 0 && cents[k] == '9') cents[k--] = '0';
    if (k >= 0) {
      ++cents[k];
    } else {
      cents.insert(cents.begin(), '1');
    }
  }
  while (cents.size() < 3) cents.insert(cents.begin(), '0');

  const std::string whole = cents.substr(0, cents.size() - 2);
  std::string out;
  if (value < 0 && cents.find_first_not_of('0') != std::string::npos) out += '-';
  for (size_t k = 0; k < whole.size(); ++k) {
    if (k > 0 && (whole.size() - k) % 3 == 0) out += '.';
    out += whole[k];
  }
  out += ',';
  out += cents.substr(cents.size() - 2);
  return out;
}

double StrToDate(std::string_view text) {
  const DateFormat format = ParseDateFormat(GetConfig().short_date_format);
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;

  int numbers[3];
  int widths[3];
  int count = 0;
  for (;;) {
    const size_t start = i;
    long long n = 0;
    while (i < text.size() && IsDigit(text[i]) && i - start < 9) n = n * 10 + (text[i++] - '0');
    if (i == start || (i < text.size() && IsDigit(text[i]))) BadDate(text);
    numbers[count] = static_cast<int>(n);
    widths[count] = static_cast<int>(i - start);
    ++count;
    if (i == text.size()) break;
    if (count == 3 || text[i] != format.separator) BadDate(text);
    ++i;
  }
  if (count < 2) BadDate(text);

  int day = 0;
  int month = 0;
  int year = CurrentYear();
  int n = 0;
  for (char field : format.order) {
    if (field == 'y' && count == 2) continue;  // two numbers: the current year
    if (field == 'd') day = numbers[n];
    if (field == 'm') month = numbers[n];
    if (field == 'y') year = widths[n] <= 2 ? WindowYear(numbers[n], year) : numbers[n];
    ++n;
  }
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > DaysInMonth(year, month)) {
    BadDate(text);
  }
  return EncodeDateTime(year, month, day, 0, 0, 0);
}

double EncodeDateTime(int year, int month, int day, int hour, int minute, int second) {
  const long long days = DaysFromCivil(year, static_cast<unsigned>(month),
                                       static_cast<unsigned>(day)) - kEpochDays;
  return static_cast<double>(days) + (hour * 3600 + minute * 60 + second) / 86400.0;
}

double Now() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return LocalDateTime(now.tv_sec, static_cast<double>(now.tv_nsec / 1000000) / 1000.0);
}

double FileTimeToDateTime(const timespec& utc) {
  struct tm local;
  localtime_r(&utc.tv_sec, &local);
  return EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                        local.tm_hour, local.tm_min, local.tm_sec & ~1);
}

}  // namespace platform

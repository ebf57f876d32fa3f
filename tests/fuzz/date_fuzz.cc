// The regional conversions: a date written in the short date format reads
// back as that day's midnight; any text either reads as a date within the
// calendar or fails with the conversion error; a money amount formats into
// text that reads back as the amount to the cent.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/config.h"
#include "platform/errors.h"
#include "platform/regional.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

struct Format {
  const char* text;
  char order[3];
  char separator;
};

constexpr Format kFormats[] = {
    {"dd/mm/yyyy", {'d', 'm', 'y'}, '/'},
    {"mm-dd-yyyy", {'m', 'd', 'y'}, '-'},
    {"yyyy.mm.dd", {'y', 'm', 'd'}, '.'},
};

void UseFormat(const Format& format) {
  platform::Config config;
  config.short_date_format = format.text;
  platform::SetConfig(config);
}

bool Leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && Leap(y) ? 29 : kDays[m - 1];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const Format& format = kFormats[data[0] % 3];
  UseFormat(format);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  // Any text: a date of the calendar, or the conversion error.
  try {
    const double date = platform::StrToDate(text);
    FUZZ_CHECK(date >= platform::EncodeDateTime(1, 1, 1, 0, 0, 0));
    FUZZ_CHECK(date <= platform::EncodeDateTime(9999, 12, 31, 0, 0, 0));
    FUZZ_CHECK(date == std::floor(date));
  } catch (const platform::ConversionError& e) {
    FUZZ_CHECK(e.Message() == "'" + std::string(text) + "' is not a valid date");
  }

  // A day of the calendar drawn from the input, written out and read back.
  if (size >= 5) {
    const int year = 1000 + (data[1] | data[2] << 8) % 9000;
    const int month = 1 + data[3] % 12;
    const int day = 1 + data[4] % DaysIn(year, month);
    std::string written;
    for (char field : format.order) {
      if (!written.empty()) written += format.separator;
      written += std::to_string(field == 'y' ? year : field == 'm' ? month : day);
    }
    FUZZ_CHECK(platform::StrToDate(written) == platform::EncodeDateTime(year, month, day, 0, 0, 0));
  }

  // A money amount: formatted with "." thousands and "," decimals, it reads
  // back (thousands dropped) as the amount rounded to the cent.
  if (size >= 9) {
    double amount;
    std::memcpy(&amount, data + 1, sizeof amount);
    if (std::isfinite(amount) && std::fabs(amount) < 1e12) {
      const std::string money = platform::FormatMoney(amount);
      std::string plain;
      for (char ch : money) {
        if (ch != '.') plain += ch;
      }
      const double back = platform::StrToFloat(plain);
      FUZZ_CHECK(std::fabs(back - amount) <= 0.005 + std::fabs(amount) * 1e-12);
    }
  }
  return 0;
}

// Number and date conversions under the regional settings: "," decimal and
// "." thousands separators, the short date format of the Config. Date-times
// are days since 30 December 1899 in local time, the time of day as the
// fraction. Any thread.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace platform {

// Converts a decimal integer. Throws ConversionError
// "'<text>' is not a valid integer value".
int StrToInt(std::string_view text);

// Converts a decimal number with "," as decimal separator (blanks around it
// allowed). Throws ConversionError "'<text>' is not a valid floating point value".
double StrToFloat(std::string_view text);

// Formats `value` as "#,###,###,##0.00": "." between thousands, "," and two
// decimals, at least one integer digit (1234567.8 -> "1.234.567,80").
std::string FormatMoney(double value);

// Converts a date in the short date format of the Config to the date-time of
// its midnight. Throws ConversionError "'<text>' is not a valid date".
double StrToDate(std::string_view text);

// Returns the current local date-time.
double Now();

// Returns the local date-time of `utc`, truncated to the two-second resolution
// of the classic file-system date format.
double FileTimeToDateTime(const timespec& utc);

// Returns the date-time of a local calendar date and time (no checks).
double EncodeDateTime(int year, int month, int day, int hour, int minute,
                      int second);

}  // namespace platform

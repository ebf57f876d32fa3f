#include "platform/encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

TEST(EncodingTest, Cp1252ToUtf8) {
  struct Case {
    std::string_view cp1252;
    std::string_view utf8;
  } cases[] = {
      {"abc", "abc"},
      {"Conclu\xED" "do", "Conclu\xC3\xAD" "do"},
      {"N\xE3o", "N\xC3\xA3o"},
      {"\x80", "\xE2\x82\xAC"},          // euro sign
      {"\x9F", "\xC5\xB8"},              // Y with diaeresis
      {"\x81\x8D\x8F\x90\x9D", "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D"},
      {"\xA0\xFF", "\xC2\xA0\xC3\xBF"},
  };
  // Each row must hold both ways. The five bytes that Windows-1252 leaves undefined map to the
  // control character of the same number, so 0x81 becomes U+0081 and comes back as 0x81.
  for (const Case& c : cases) {
    EXPECT_EQ(Cp1252ToUtf8(c.cp1252), c.utf8) << c.cp1252;
    EXPECT_EQ(Utf8ToCp1252(c.utf8), c.cp1252) << c.cp1252;
  }
}

TEST(EncodingTest, EveryByteRoundTrips) {
  std::string all;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
  // loop.
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(Utf8ToCp1252(Cp1252ToUtf8(all)), all);
}

TEST(EncodingTest, UnmappableAndMalformedBecomeQuestionMarks) {
  struct Case {
    std::string_view utf8;
    std::string_view cp1252;
  } cases[] = {
      {"\xE4\xB8\xAD", "?"},              // U+4E2D, not in Windows-1252
      {"\xF0\x9F\x98\x80x", "?x"},        // U+1F600
      {"\xC2\x80", "?"},                  // U+0080, a C1 control 0x80 does not carry
      {"\xC3", "?"},                      // truncated at the end
      {"\xE2\x82x", "?x"},                // truncated inside
      {"\xC0\xAF", "??"},                 // overlong "/"
      {"\xED\xA0\x80", "???"},            // surrogate
      {"\xFF", "?"},
  };
  // The number of marks matters: E2 82 is the start of a valid sequence and gives one, while in ED
  // A0 80 no two bytes belong together and each gives its own.
  for (const Case& c : cases) {
    EXPECT_EQ(Utf8ToCp1252(c.utf8), c.cp1252) << c.utf8;
  }
}

TEST(EncodingTest, Utf16ToCp1252InEitherByteOrder) {
  struct Case {
    std::string_view le;
    std::string_view be;
    std::string_view cp1252;
    size_t converted;  // bytes, in either order
  } cases[] = {
      {std::string_view("a\0\xE9\0\xAC\x20", 6), std::string_view("\0a\0\xE9\x20\xAC", 6), "a\xE9\x80", 6},
      {std::string_view("\x3D\xD8\x00\xDEz\0", 6), std::string_view("\xD8\x3D\xDE\x00\0z", 6), "?z", 6},
      {std::string_view("\0\0\x2D\x4E", 4), std::string_view("\0\0\x4E\x2D", 4), std::string_view("\0?", 2), 4},
      {std::string_view("a\0b", 3), std::string_view("\0ab", 3), "a", 2},  // odd last byte
      {std::string_view("a\0\x00\xDC" "b\0", 6), std::string_view("\0a\xDC\x00\0b", 6), "a", 2},  // lone low
      {std::string_view("a\0\x3D\xD8", 4), std::string_view("\0a\xD8\x3D", 4), "a", 2},  // high at the end
      {std::string_view("a\0\x3D\xD8z\0", 6), std::string_view("\0a\xD8\x3D\0z", 6), "a", 2},  // high, no low
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Utf16ToCp1252(c.le, false), c.cp1252) << c.cp1252;
    EXPECT_EQ(Utf16ToCp1252(c.be, true), c.cp1252) << c.cp1252;
    EXPECT_EQ(Utf16ConvertedBytes(c.le, false), c.converted) << c.cp1252;
    EXPECT_EQ(Utf16ConvertedBytes(c.be, true), c.converted) << c.cp1252;
  }
}

}  // namespace
}  // namespace platform

TEST(EncodingTest, Utf8CharLengthTakesOnlyWellFormedCharacters) {
  struct Case {
    std::string_view text;
    size_t length;
  } cases[] = {
      {"a", 1},
      {"\xC3\xA9", 2},
      {"\xE2\x82\xAC", 3},
      {"\xED\x9F\xBF", 3},  // U+D7FF, the last before the surrogates
      {"\xF0\x9F\x98\x80", 4},
      {"\xF4\x8F\xBF\xBF", 4},  // U+10FFFF
  };
  for (const Case& c : cases) EXPECT_EQ(platform::Utf8CharLength(c.text, 0), c.length) << c.text;
}

TEST(EncodingTest, Utf8CharLengthRefusesMalformedSequences) {
  const std::string_view bad[] = {
      "\x80",              // a continuation byte
      "\xC0\xAF",          // overlong "/"
      "\xC1\xBF",          // overlong
      "\xE0\x80\xAF",      // overlong "/"
      "\xF0\x80\x80\xAF",  // overlong "/"
      "\xED\xA0\x80",      // the surrogate U+D800
      "\xED\xBF\xBF",      // the surrogate U+DFFF
      "\xF4\x90\x80\x80",  // past U+10FFFF
      "\xF8\x88\x80\x80",  // no lead byte
      "\xC3",              // cut short
      "\xE2\x82",          // cut short
      "\xE2\x28\xA1",      // a bad continuation
  };
  for (std::string_view text : bad) EXPECT_EQ(platform::Utf8CharLength(text, 0), 0u) << testing::PrintToString(text);
}

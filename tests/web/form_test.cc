#include "web/form.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "tests/support/fake_ecb.h"
#include "tests/support/heap_peak.h"
#include "web/request.h"

namespace {

using vok_test::Exchange;

constexpr long long kMiB = 1024 * 1024;

struct Outcome {
  std::string value;
  long long peak_growth;  // the most memory in use beyond the start, in bytes
};

// Looks `name` up in `ex`'s body and measures the memory that took.
Outcome Lookup(Exchange& ex, const char* name) {
  Outcome out;
  out.value.reserve(64);
  vok_test::WithControlBlock(ex, [&](VokControlBlock& ecb) {
    const long long start = heap_peak::Start();
    {
      vok::TWebRequest request(&ecb);
      std::string value = request.ContentField(name);
      out.peak_growth = heap_peak::peak.load() - start;
      out.value = value.substr(0, 16);
    }
  });
  return out;
}

// The memory a request body costs the extension is the body, read once when
// it was not preloaded, and the value asked for, decoded once: never a record
// per entry, nor a copy per step.
TEST(FormMemoryTest, BodyAndValueAreEachHeldOnce) {
  const long long size = 8 * kMiB;
  struct Case {
    const char* name;
    std::string body;
    const char* field;
    std::string value;    // first 16 bytes
    long long max_value;  // bytes the value may take
  } cases[] = {
      {"ampersands only", std::string(size, '&'), "f", "", 0},
      {"empty named entries", [&] {
         std::string s;
         while (static_cast<long long>(s.size()) < size) s += "a=&";
         return s;
       }(), "f", "", 0},
      {"one large field", "f=" + std::string(size, 'x'), "f", std::string(16, 'x'), size},
      {"large field of escapes", "f=" + [&] {
         std::string s;
         while (static_cast<long long>(s.size()) < size) s += "%41";
         return s;
       }(), "f", std::string(16, 'A'), size / 3},
  };
  for (Case& c : cases) {
    for (size_t preload : {c.body.size(), size_t{48 * 1024}}) {
      SCOPED_TRACE(std::string(c.name) + (preload == c.body.size() ? ", preloaded" : ", read"));
      Exchange ex;
      ex.body = std::move(c.body);
      ex.preload = preload;
      Outcome out = Lookup(ex, c.field);
      c.body = std::move(ex.body);
      EXPECT_EQ(out.value, c.value);
      // A body read in pieces is grown by doubling: at worst the last step
      // holds the old buffer beside the new one for a moment.
      const long long body = static_cast<long long>(c.body.size());
      const long long limit = preload == c.body.size() ? c.max_value
                                                       : std::max(2 * body, body + c.max_value);
      EXPECT_LE(out.peak_growth, limit + kMiB);
    }
  }
}

// ---- The text functions on their own ----------------------------------

TEST(FormTextTest, FindsDecodedNamesAndKeepsTheFirst) {
  struct Case {
    const char* text;
    const char* name;
    const char* value;  // nullptr: no such field
  } cases[] = {
      {"f%3Dx=y", "f", "x=y"},      // the first decoded "=" ends the name
      {"f%3dx=y", "f=x", nullptr},  // a name never holds "="
      {"%46=1", "f", "1"},
      {"f+g=1", "f g", "1"},
      {"fg=1&f=2", "f", "2"},
      {"f&f=2", "f", "2"},          // an entry without "=" has no name
      {"=1&f=2", "", "1"},
      {"f=1&F=2", "F", "1"},
      {"", "f", nullptr},
      {"&&&", "f", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    vok::CheckFormText(c.text);
    std::optional<std::string> value = vok::FindFormField(c.text, c.name);
    ASSERT_EQ(value.has_value(), c.value != nullptr);
    if (c.value) {
      EXPECT_EQ(*value, c.value);
    }
  }
  EXPECT_EQ(vok::FindFormField("xml=%3Ca%3E", "xml", "\r\n"), "<a>\r\n");
}

TEST(FormTextTest, BadEscapeAnywhereFailsTheWholeText) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"f=1&&g=%", "Error decoding URL style (%XX) encoded string at position 3"},
      {"f=%4&g=1", "Error decoding URL style (%XX) encoded string at position 3"},
      {"f=%%%", "Error decoding URL style (%XX) encoded string at position 5"},
      {"f=%%%g1", "Invalid URL encoded character (%g1) at position 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      vok::CheckFormText(c.text);
      ADD_FAILURE() << "no error";
    } catch (const platform::ConversionError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

}  // namespace

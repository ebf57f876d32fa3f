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

// A request finds its fields through the index of its entries made once:
// the same answers as a pass over the text, escaped names and forms longer
// than the index included.
TEST(FormTextTest, RequestFindsTheSameFieldsThroughItsIndex) {
  std::string long_form;
  for (int i = 0; i < 40; ++i) long_form += "n" + std::to_string(i) + "=" + std::to_string(i) + "&";
  const struct Case {
    std::string text;
    const char* name;
    const char* value;  // what ContentField gives ("" when absent)
  } cases[] = {
      {"f%3Dx=y", "f", "x=y"},
      {"f%3dx=y", "f=x", ""},
      {"%46=1", "f", "1"},
      {"f+g=1", "f g", "1"},
      {"fg=1&f=2", "f", "2"},
      {"f&f=2", "f", "2"},
      {"=1&f=2", "", "1"},
      {"f=1&F=2", "F", "1"},
      {"a=1&t%61g=x+y&tag=z", "TAG", "x y"},
      {"&&&", "f", ""},
      {long_form, "n3", "3"},
      {long_form, "n39", "39"},
      {long_form, "n40", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40) + " / " + c.name);
    Exchange ex = vok_test::Post("/x", c.text);
    vok_test::WithControlBlock(ex, [&](VokControlBlock& ecb) {
      vok::TWebRequest request(&ecb);
      EXPECT_EQ(request.ContentField(c.name), c.value);
      EXPECT_EQ(request.ContentField(c.name, "!"), std::string(c.value) + "!");
      std::string appended = "<";
      request.AppendContentField(c.name, appended, 1);
      EXPECT_EQ(appended, "<" + std::string(c.value).substr(0, 1));
    });
  }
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

/*
 * Drives the web extension from routing to the bytes on the wire, using an in-memory Exchange in
 * place of a real server connection. Routing, answer and concurrency tests send whole requests
 * through Post or Run, then compare the recorded status, headers, body and call counts. Form field
 * tests build a TWebRequest directly on a control block, and the streaming test does the same with
 * a TWebResponse. Pool tests work on a ModulePool of their own, while the last test fills the
 * extension's pool through real threads. That test parks its requests inside a body read, so its
 * steps must keep their order: park, refuse, release, join.
 */
#include "web/front.h"

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/fs.h"
#include "tests/support/fake_ecb.h"
#include "web/error_pages.h"
#include "web/module_pool.h"
#include "web/request.h"
#include "web/uwm.h"

namespace {

using vok_test::Exchange;
using vok_test::Post;
using vok_test::Wire;

// Returns the value of field `name` of `body` as the request object decodes
// it, or the message of the error it throws, prefixed by "error: ".
std::string FieldOf(Exchange ex, std::string_view name) {
  // The exchange is taken by value, so a caller can look up several fields from the same Exchange
  // and each lookup starts from an unread body. The error is caught inside the callback and turned
  // into text, which lets one table column hold both values and failures.
  std::string out;
  vok_test::WithControlBlock(ex, [&](VokControlBlock& ecb) {
    vok::TWebRequest request(&ecb);
    try {
      out = request.ContentField(name);
    } catch (const platform::Error& e) {
      out = std::string("error: ") + e.what();
    }
  });
  return out;
}

std::string FieldOf(std::string_view body, std::string_view name) {
  Exchange ex;
  ex.body = body;
  return FieldOf(ex, name);
}

// ---------------------------------------------------------------------------
// Routing

TEST(FrontTest, FindActionMatchesWholePathIgnoringCase) {
  // The match covers the whole path, leading slash included: a trailing slash, an extra segment, a
  // leading space or a missing slash each yield nullptr. Only letter case is forgiven, so
  // "/UpLoadXml" finds "uploadxml".
  struct Case {
    const char* path;
    const char* action;  // nullptr: no match
  } cases[] = {
      {"/uploadxml", "uploadxml"},
      {"/xmlverify", "xmlverify"},
      {"/listaarquivos", "listaarquivos"},
      {"/lerxml", "lerxml"},
      {"/importarxml", "importarxml"},
      {"/lermanuais", "lermanuais"},
      {"/listamanuais", "listamanuais"},
      {"/imagens", "imagens"},
      {"/LERXML", "lerxml"},
      {"/UpLoadXml", "uploadxml"},
      {"/lerxml/x", nullptr},
      {"/lerxml/", nullptr},
      {"lerxml", nullptr},
      {"/lerxmlx", nullptr},
      {" /lerxml", nullptr},
      {"/", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    const vok::ActionItem* item = vok::TWM1::FindAction(c.path);
    if (c.action == nullptr) {
      EXPECT_EQ(item, nullptr) << c.path;
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences the item.
      ASSERT_NE(item, nullptr) << c.path;
      EXPECT_EQ(item->name, c.action) << c.path;
    }
  }
}

TEST(FrontTest, UnmatchedPathWritesNothingAndFails) {
  for (const char* path : {"/lerxml/x", "/", "", "/nada"}) {
    // The body is a well-formed form, so the failure comes from the path alone. Neither a header
    // nor a body goes out; the error result is the only sign of it.
    Exchange ex = Post(path, "loja=A");
    EXPECT_EQ(ex.result, static_cast<uint32_t>(HSE_STATUS_ERROR)) << path;
    EXPECT_EQ(ex.header_calls, 0) << path;
    EXPECT_EQ(ex.write_calls, 0) << path;
  }
}

// ---------------------------------------------------------------------------
// Answers on the wire

TEST(FrontTest, EmptyAnswerIsStatusAndContentTypeOnly) {
  vok_test::TempDrive drive;
  // A refused store name: the upload ends without setting anything.
  Exchange ex = Post("/uploadxml", "loja=..");
  EXPECT_EQ(ex.result, static_cast<uint32_t>(HSE_STATUS_SUCCESS));
  EXPECT_EQ(ex.status_code, 200u);
  // With no body there is no Content-Length header, unlike the answer in the next test.
  EXPECT_EQ(Wire(ex), "200 OK\r\nContent-Type: text/html\r\n\r\n");
  EXPECT_EQ(ex.header_calls, 1);
  EXPECT_EQ(ex.write_calls, 0);
}

TEST(FrontTest, BodyGoesOutWithContentLengthInOneWrite) {
  vok_test::TempDrive drive;
  Exchange ex = Post("/xmlverify", "loja=..");
  EXPECT_EQ(ex.result, static_cast<uint32_t>(HSE_STATUS_SUCCESS));
  EXPECT_EQ(Wire(ex), "200 OK\r\nContent-Type: text/html\r\nContent-Length: 4\r\n\r\nErro");
  EXPECT_EQ(ex.write_calls, 1);
}

TEST(FrontTest, ErrorPageEscapesTheMessage) {
  vok_test::TempDrive drive;
  // The bad escape is "%<" plus the quote, three characters taken from the entry "loja=...".
  // Position 6 counts from the start of that entry, one-based: "loja=" fills 1 to 5 and the
  // percent sign is the sixth. The preceding "tag=1&" does not count.
  Exchange ex = Post("/UPLOADXML", "tag=1&loja=%<\"&x=2");
  EXPECT_EQ(ex.result, static_cast<uint32_t>(HSE_STATUS_ERROR));
  EXPECT_EQ(ex.status_code, 500u);
  // The path at the foot keeps the case the client sent, although routing ignored it.
  const std::string page =
      "<html><body><h1>Internal Application Error</h1>\r\n"
      "<p>Invalid URL encoded character (%&lt;&quot;) at position 6\r\n"
      "<p><hr width=\"100%\"><i>/UPLOADXML</i></body></html>";
  EXPECT_EQ(Wire(ex), "500 Internal Server Error\r\nContent-Type: text/html\r\nContent-Length: " +
                          std::to_string(page.size()) + "\r\n\r\n" + page);
}

TEST(FrontTest, ErrorPagesEscapeEveryMarkupCharacter) {
  // The apostrophe passes through unchanged; the other four markup characters become entities.
  EXPECT_EQ(vok::HtmlEscape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e'f");
  EXPECT_EQ(vok::ApplicationErrorPage("<m>", "/p&q"),
            "<html><body><h1>Internal Application Error</h1>\r\n<p>&lt;m&gt;\r\n"
            "<p><hr width=\"100%\"><i>/p&amp;q</i></body></html>");
  EXPECT_EQ(vok::RefusalPage("KindError", "a<b"),
            "<html><title>Internal Server Error 500</title>\r\n"
            "<h1>Internal Server Error 500</h1><hr>\r\n"
            "Exception: KindError<br>\r\n"
            "Message: a&lt;b<br></html>\r\n");
}

// ---------------------------------------------------------------------------
// Form fields

TEST(FormFieldTest, DecodesEntriesWhole) {
  // An entry is decoded before it is split at its first "=", so "f=a%3Db" gives the name "f" and
  // the value "a=b". A doubled percent sign stands for one and is not scanned again: in "%%41" the
  // pair gives "%" and "41" stays literal. An absent field and an empty one both read as an empty
  // string.
  struct Case {
    const char* body;
    const char* name;
    const char* value;
  } cases[] = {
      {"f=a+b", "f", "a b"},
      {"f=100%%", "f", "100%"},
      {"f=%%41", "f", "%41"},
      {"f=%41%42", "f", "AB"},
      {"f=%e9%E9", "f", "\xE9\xE9"},
      {"f=%2B%26", "f", "+&"},
      {"f=a%3Db", "f", "a=b"},
      {"f=a=b", "f", "a=b"},
      {"%66=decoded+name", "f", "decoded name"},
      {"f=", "f", ""},
      {"f= x ", "f", " x "},
      {"&&f=1&", "f", "1"},
      {"g=1&f=2&&", "f", "2"},
      {"f=\xE9\xFF", "f", "\xE9\xFF"},
      {"f", "f", ""},              // no "=": no name
      {"=x", "f", ""},
      {"f=first&f=second", "f", "first"},
      {"Loja=A", "loja", "A"},
      {"loja=A", "LOJA", "A"},
      {"ff=1", "f", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FieldOf(c.body, c.name), c.value) << c.body;
  }
}

TEST(FormFieldTest, BadEscapesFailWithPositionInEntry) {
  // Positions are one-based, point at the percent sign and restart in each entry. In "a=1&b=%zz"
  // the bad escape is at 3 because "b=" takes 1 and 2. The "%+1" row makes sure a sign is not
  // accepted as part of a hex number.
  struct Case {
    const char* body;
    const char* message;
  } cases[] = {
      {"%4", "Error decoding URL style (%XX) encoded string at position 1"},
      {"f=%", "Error decoding URL style (%XX) encoded string at position 3"},
      {"f=ab%4", "Error decoding URL style (%XX) encoded string at position 5"},
      {"%G1", "Invalid URL encoded character (%G1) at position 1"},
      {"f=%4G", "Invalid URL encoded character (%4G) at position 3"},
      {"a=1&b=%zz", "Invalid URL encoded character (%zz) at position 3"},
      {"f=%+1", "Invalid URL encoded character (%+1) at position 3"},
  };
  for (const Case& c : cases) {
    // The field looked up is present before the bad entry: the whole body fails.
    EXPECT_EQ(FieldOf(c.body, "a"), std::string("error: ") + c.message) << c.body;
  }
}

TEST(FormFieldTest, DecodingErrorRepeatsOnEveryAccess) {
  Exchange ex;
  ex.body = "a=1&b=%4";
  int failures = 0;
  vok_test::WithControlBlock(ex, [&](VokControlBlock& ecb) {
    // Both lookups share one request object, so a failed first decode must not leave behind a
    // state that lets the second return "1".
    vok::TWebRequest request(&ecb);
    for (int i = 0; i < 2; ++i) {
      try {
        request.ContentField("a");
      } catch (const platform::ConversionError&) {
        ++failures;
      }
    }
  });
  EXPECT_EQ(failures, 2);
}

TEST(FormFieldTest, AnnouncedLengthDecidesTheBody) {
  // A length that is absent, zero, negative, malformed or too large to represent counts as no
  // body, giving an empty field. "12x" must not be read as 12: that exceeds the seven bytes of
  // "f=12345" and would give the I/O error of the last row instead.
  struct Case {
    const char* content_length;  // nullptr: variable absent
    const char* value;
  } cases[] = {
      {nullptr, ""},
      {"0", ""},
      {"-5", ""},
      {"abc", ""},
      {"12x", ""},
      {"99999999999999999999999", ""},
      {"5", "123"},     // cut at five bytes: "f=123"
      {"100", "error: I/O error 38"},  // more announced than arrives: the body is cut short
  };
  for (const Case& c : cases) {
    Exchange ex;
    ex.body = "f=12345";
    ex.preload = 0;
    if (c.content_length) {
      ex.variables["CONTENT_LENGTH"] = c.content_length;
    } else {
      ex.announce_length = false;
    }
    EXPECT_EQ(FieldOf(ex, "f"), c.value) << (c.content_length ? c.content_length : "absent");
  }
}

TEST(FormFieldTest, BodyBeyondThePreloadIsRead) {
  // The body is 204,808 bytes, beyond even the largest preload. With a preload of 3 the first
  // piece ends inside the value of "a", after "a=x", so the pieces must join without loss; "f"
  // sits at the very end and is found only once everything has been read.
  std::string big(200 * 1024, 'x');
  for (size_t preload : {size_t{0}, size_t{3}, size_t{48 * 1024}}) {
    Exchange ex;
    ex.body = "a=" + big + "&f=end";
    ex.preload = preload;
    EXPECT_EQ(FieldOf(ex, "f"), "end") << preload;
    EXPECT_EQ(FieldOf(ex, "a"), big) << preload;
  }
}

TEST(FormFieldTest, StopsAtNulAndIgnoresQueryString) {
  Exchange ex;
  // The explicit length of 8 keeps the NUL and what follows it; built from the bare literal, the
  // string would end at "a=1".
  ex.body = std::string("a=1\0&f=2", 8);
  EXPECT_EQ(FieldOf(ex, "f"), "");
  EXPECT_EQ(FieldOf(ex, "a"), "1");

  Exchange get;
  get.method = "GET";
  get.query = "f=1";
  EXPECT_EQ(FieldOf(get, "f"), "");
}

// ---------------------------------------------------------------------------
// Stream sending

TEST(FrontTest, SendStreamWritesChunksAfterTheHeader) {
  // One write per 8 KiB of the file, the last with the rest, however the
  // file is read: a file shorter than one read, and one past several.
  struct Case {
    size_t size;
    std::vector<uint32_t> writes;
  };
  // Nine full chunks and a rest of 5 bytes, ten writes for 73,733 bytes.
  std::vector<uint32_t> long_file(9, 8192);
  long_file.push_back(5);
  for (const Case& c : {Case{8192 * 2 + 100, {8192, 8192, 100}}, Case{8192 * 9 + 5, long_file}}) {
    vok_test::TempDrive drive;
    std::string content(c.size, '\0');
    // The pattern runs through all 256 byte values, NUL included, so content treated as text would
    // show up as a difference.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    drive.WriteFile("D:\\m\\f.bin", content);

    for (bool fail_writes : {false, true}) {
      Exchange ex;
      ex.fail_writes = fail_writes;
      vok_test::WithControlBlock(ex, [&](VokControlBlock& ecb) {
        vok::TWebResponse response(&ecb);
        response.SetContentType("application/octet-stream");
        // Opened anew for each exchange, so the failing run also starts at the beginning of the
        // file.
        platform::File file = platform::File::OpenRead("D:\\m\\f.bin", platform::ShareMode::kDenyWrite);
        response.SendStream(file);
        EXPECT_TRUE(response.Sent());
        response.SendResponse();  // sent already: writes nothing more
      });
      SCOPED_TRACE(testing::Message() << c.size << (fail_writes ? " failing" : ""));
      EXPECT_EQ(ex.status, "200 OK");
      EXPECT_EQ(ex.headers, "Content-Type: application/octet-stream\r\n\r\n");
      EXPECT_EQ(ex.status_code, 200u);
      // A failed write does not stop the loop: every chunk is still offered.
      EXPECT_EQ(ex.write_calls, static_cast<int>(c.writes.size()));
      EXPECT_EQ(ex.header_calls, 1);
      if (!fail_writes) {
        EXPECT_EQ(ex.write_sizes, c.writes);
        EXPECT_EQ(ex.response_body, content);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Entry points and pool

TEST(FrontTest, GetExtensionVersionFillsTwoPointZero) {
  VokExtensionVersion version;
  // Filled with a non-zero byte so that a field the call leaves untouched cannot pass as set; the
  // empty description needs a NUL actually written.
  std::memset(&version, 'x', sizeof version);
  EXPECT_EQ(GetExtensionVersion(&version), VOK_TRUE);
  EXPECT_EQ(version.dwExtensionVersion, 0x00020000u);
  EXPECT_EQ(version.lpszExtensionDesc[0], '\0');
  EXPECT_EQ(GetExtensionVersion(nullptr), VOK_FALSE);
  EXPECT_EQ(TerminateExtension(0), VOK_TRUE);
}

TEST(ModulePoolTest, ReusesTheInstanceIdleLongest) {
  vok::ModulePool pool;
  auto a = pool.Acquire();
  auto b = pool.Acquire();
  auto c = pool.Acquire();
  // Raw pointers are kept for comparison because Release takes ownership and leaves the
  // unique_ptrs null.
  vok::TWM1* pa = a.get();
  vok::TWM1* pb = b.get();
  vok::TWM1* pc = c.get();
  // The release order b, c, a differs from the acquire order, so the expected b, c, a below can
  // only come from first-in, first-out reuse. Taking the latest release first would give a.
  pool.Release(std::move(b));
  pool.Release(std::move(c));
  pool.Release(std::move(a));
  auto first = pool.Acquire();
  auto second = pool.Acquire();
  auto third = pool.Acquire();
  EXPECT_EQ(first.get(), pb);
  EXPECT_EQ(second.get(), pc);
  EXPECT_EQ(third.get(), pa);
  auto fresh = pool.Acquire();  // none idle: a new one
  EXPECT_TRUE(fresh.get() != pa && fresh.get() != pb && fresh.get() != pc);
  EXPECT_EQ(pool.InUse(), 4u);
}

TEST(ModulePoolTest, RefusesBeyondThirtyTwoInUse) {
  vok::ModulePool pool;
  std::vector<std::unique_ptr<vok::TWM1>> held;
  for (int i = 0; i < 32; ++i) held.push_back(pool.Acquire());
  // The 33rd Acquire throws at once instead of waiting for a release. Giving one instance back is
  // enough for the next call to succeed.
  EXPECT_THROW(pool.Acquire(), vok::ServerBusyError);
  pool.Release(std::move(held.back()));
  held.pop_back();
  EXPECT_NE(pool.Acquire(), nullptr);
}

// Thirty-two requests held inside the extension at their first body read; a
// thirty-third is refused with the server-busy page while they wait.
TEST(FrontTest, ThirtyThirdConcurrentRequestIsRefused) {
  vok_test::TempDrive drive;
  // Guards both waiting and release, which the request threads and the test thread share.
  std::mutex mutex;
  std::condition_variable changed;
  int waiting = 0;
  bool release = false;

  // Sized once and never resized, since the threads hold references to its elements.
  std::vector<Exchange> held(32);
  std::vector<std::thread> threads;
  for (Exchange& ex : held) {
    ex.path = "/xmlverify";
    ex.body = "loja=..";
    ex.preload = 0;  // the handler's first field read goes to ReadClient
    // Only the first read of each exchange parks; the flag lives in the callback, so later reads
    // of the same request go straight through.
    ex.on_read = [&, first = true]() mutable {
      if (!first) return;
      first = false;
      std::unique_lock lock(mutex);
      ++waiting;
      changed.notify_all();
      // Waiting gives up the mutex, which lets the other requests come in and be counted.
      changed.wait(lock, [&] { return release; });
    };
    threads.emplace_back([&ex] { vok_test::Run(ex); });
  }
  {
    std::unique_lock lock(mutex);
    // The extra request may go out only when all 32 are parked; sent earlier, it could find a free
    // instance and be served.
    changed.wait(lock, [&] { return waiting == static_cast<int>(held.size()); });
  }

  // Runs on the test's own thread, before release is set, so the refusal must come back without
  // waiting for a free instance; otherwise the test would hang.
  Exchange refused = Post("/xmlverify", "loja=..");
  {
    // Set under the mutex so that no thread can miss the wake-up between checking the flag and
    // going to sleep.
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  // The joins must precede the checks on held, whose exchanges the threads are still writing to
  // until then.
  for (std::thread& t : threads) t.join();

  const std::string page =
      "<html><title>Internal Server Error 500</title>\r\n"
      "<h1>Internal Server Error 500</h1><hr>\r\n"
      "Exception: ServerBusyError<br>\r\n"
      "Message: Maximum number of concurrent connections exceeded.  Please try again later<br></html>\r\n";
  EXPECT_EQ(refused.result, static_cast<uint32_t>(HSE_STATUS_ERROR));
  EXPECT_EQ(refused.status_code, 500u);
  // Here the status line carries the exception's message, whereas an error raised inside a handler
  // is sent as "500 Internal Server Error".
  EXPECT_EQ(refused.status,
            "500 Maximum number of concurrent connections exceeded.  Please try again later");
  EXPECT_EQ(refused.headers,
            "Content-Type: text/html\r\nContent-Length: " + std::to_string(page.size()) + "\r\n\r\n");
  EXPECT_EQ(refused.response_body, page);

  for (const Exchange& ex : held) {
    EXPECT_EQ(ex.result, static_cast<uint32_t>(HSE_STATUS_SUCCESS));
    EXPECT_EQ(ex.response_body, "Erro");
  }
  // Every instance went back: the next request is served.
  EXPECT_EQ(Post("/xmlverify", "loja=..").response_body, "Erro");
}

}  // namespace

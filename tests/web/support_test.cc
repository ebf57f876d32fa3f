// The support actions through HttpExtensionProc: manuals behind the login
// check, and the image list.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/fs.h"
#include "tests/support/fake_ecb.h"
#include "tests/support/folder_swapper.h"
#include "tests/support/fb_test_server.h"
#include "tests/support/sanitizer_suppressions.h"
#include "web/error_pages.h"

namespace {

using vok_test::Exchange;
using vok_test::Form;
using vok_test::Post;
using vok_test::Wire;

namespace fs = std::filesystem;

// Expected wire text of a 200 answer. Content-Length is added only for a non-empty body, so
// TextAnswer("") gives the same text as kEmptyAnswer.
std::string TextAnswer(const std::string& body) {
  std::string headers = "200 OK\r\nContent-Type: text/html\r\n";
  if (!body.empty()) headers += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return headers + "\r\n" + body;
}

// Expected wire text of a failed request. The page is built from the error's own message and the
// request path, so a test fails if either the error code or the path shown in the page differs.
std::string ErrorAnswer(const platform::Error& error, const std::string& path) {
  std::string page = vok::ApplicationErrorPage(error.what(), path);
  return "500 Internal Server Error\r\nContent-Type: text/html\r\nContent-Length: " +
         std::to_string(page.size()) + "\r\n\r\n" + page;
}

constexpr char kEmptyAnswer[] = "200 OK\r\nContent-Type: text/html\r\n\r\n";
// Downloads carry no Content-Length. The content type alone tells an empty file apart from
// kEmptyAnswer, the answer to a failed login.
constexpr char kDownloadHeaders[] = "200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";

// ---- Manuals -----------------------------------------------------------

class ManualsTest : public ::testing::Test {
 protected:
  // Runs with or without a database server: server_ may be empty, and the settings then name no
  // database. The folders are still set up, because the failed-login test does not skip.
  void SetUp() override {
    server_ = vok_test::GetFbTestServer();
    drive_.WriteSettings("[VOK.FrameWork]\r\nDBSuporte=" + (server_ ? server_->database : "") +
                         "\r\nPathManuais=D:\\Manuais\r\n");
    // b.pdf is written before a.pdf, so a listing in order of creation would not match the
    // expected one, which goes by name.
    drive_.WriteFile("D:\\Manuais\\b.pdf", "b");
    drive_.WriteFile("D:\\Manuais\\a.pdf", "a");
    drive_.WriteFile("D:\\Manuais\\sub\\c.pdf", "c");
    drive_.WriteFile("D:\\Outra\\x.bin", "secret");
    // ManuaisX begins with the text of the manuals folder's path without being inside it. A check
    // that compared only the leading characters would let it through.
    drive_.WriteFile("D:\\ManuaisX\\y.bin", "secret");
  }

  // The login of the test server's first user; skips without a server.
  bool Login(std::string& u, std::string& p) {
    // Leaves u and p untouched and only reports the lack of a server. GTEST_SKIP returns from the
    // function it stands in, so each test has to issue it itself.
    if (!server_) return false;
    u = server_->user;
    p = server_->password;
    return true;
  }

  Exchange List(const std::string& pasta, const std::string& u, const std::string& p) {
    return Post("/listamanuais", Form({{"pasta", pasta}, {"u", u}, {"p", p}}));
  }
  Exchange Read(const std::string& arq, const std::string& u, const std::string& p) {
    return Post("/lermanuais", Form({{"arq", arq}, {"u", u}, {"p", p}}));
  }

  vok_test::TempDrive drive_;
  std::optional<vok_test::FbTestServer> server_;
};

// There is no skip here: without a server, the same empty answer is expected for each case.
TEST_F(ManualsTest, FailedLoginAnswersEmptyAndTouchesNothing) {
  // The file is held without sharing and the folder is missing: had either
  // been touched, the answer would be an error page.
  platform::File held = platform::File::OpenRead("D:\\Manuais\\a.pdf", platform::ShareMode::kExclusive);
  // The second test user: the first one already has a failed login in the
  // database tests, and the server slows down repeated failures of one name.
  std::string known_user = server_ ? server_->user2 : "vok_teste";
  struct Case {
    const char* name;
    std::string u, p;
  } cases[] = {
      {"wrong password", known_user, "wrong"},
      {"unknown user", vok_test::FreshUserName("web"), "x"},
      {"empty user and password", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange read = Read("D:\\Manuais\\a.pdf", c.u, c.p);
    EXPECT_EQ(Wire(read), kEmptyAnswer);
    // A refused login is still a request handled successfully as far as the host is concerned,
    // unlike the refused paths below, which end in HSE_STATUS_ERROR.
    EXPECT_EQ(read.result, HSE_STATUS_SUCCESS);
    EXPECT_EQ(Wire(List("D:\\Nenhuma", c.u, c.p)), kEmptyAnswer);
  }
}

TEST_F(ManualsTest, ListsSubFoldersFirst) {
  std::string u, p;
  if (!Login(u, p)) GTEST_SKIP() << vok_test::kNoFbServer;
  // An empty pasta means the whole PathManuais folder. In "x\..\sub" the folder x does not exist,
  // yet the listing must succeed, and its lines keep the path exactly as the caller spelled it.
  struct Case {
    const char* pasta;
    std::string listing;
  } cases[] = {
      {"", "D:\\Manuais\\sub\\c.pdf\r\nD:\\Manuais\\a.pdf\r\nD:\\Manuais\\b.pdf\r\n"},
      {"D:\\Manuais", "D:\\Manuais\\sub\\c.pdf\r\nD:\\Manuais\\a.pdf\r\nD:\\Manuais\\b.pdf\r\n"},
      {"D:\\Manuais\\sub", "D:\\Manuais\\sub\\c.pdf\r\n"},
      {"D:\\Manuais\\x\\..\\sub", "D:\\Manuais\\x\\..\\sub\\c.pdf\r\n"},
      {"d:\\MANUAIS\\Sub", "d:\\MANUAIS\\Sub\\c.pdf\r\n"},  // found in any case, shown as given
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pasta);
    EXPECT_EQ(Wire(List(c.pasta, u, p)), TextAnswer(c.listing));
  }
}

TEST_F(ManualsTest, FoldersOutsideTheManualsAreRefused) {
  std::string u, p;
  if (!Login(u, p)) GTEST_SKIP() << vok_test::kNoFbServer;
  fs::create_directory_symlink(drive_.Host("D:\\Outra"), drive_.Host("D:\\Manuais\\link"));
  // Each entry leaves the manuals in its own way: a sibling folder, a climb through "..", a link
  // inside the folder that points out, a sibling sharing the name's beginning, and the parent
  // folder.
  const char* outside[] = {
      "D:\\Outra", "D:\\Manuais\\..\\Outra", "D:\\Manuais\\link", "D:\\ManuaisX", "D:\\",
  };
  for (const char* pasta : outside) {
    SCOPED_TRACE(pasta);
    Exchange ex = List(pasta, u, p);
    EXPECT_EQ(Wire(ex), ErrorAnswer(platform::IoError(5), "/listamanuais"));
    EXPECT_EQ(ex.result, HSE_STATUS_ERROR);
  }
}

// Inside the manuals a missing folder is reported as error 3. Folders outside get error 5 instead,
// so the two answers must stay distinct.
TEST_F(ManualsTest, MissingFolderIsAnIoError) {
  std::string u, p;
  if (!Login(u, p)) GTEST_SKIP() << vok_test::kNoFbServer;
  EXPECT_EQ(Wire(List("D:\\Manuais\\nada", u, p)),
            ErrorAnswer(platform::IoError(3), "/listamanuais"));
}

TEST_F(ManualsTest, DownloadSendsExactBytesInChunks) {
  std::string u, p;
  if (!Login(u, p)) GTEST_SKIP() << vok_test::kNoFbServer;
  std::string binary;
  // The multiple-of-7 test comes first, so 35 gives 0x00 and not 0xFF, while 5 gives 0xFF and 8
  // gives its own value. From 256 on, the cast keeps just the low byte. Any handling of the data
  // as text, such as stopping at a NUL, would change the result.
  for (int i = 0; i < 20000; ++i) binary += static_cast<char>(i % 7 == 0 ? 0x00 : i % 5 == 0 ? 0xFF : i);
  drive_.WriteFile("D:\\Manuais\\sub\\bin.dat", binary);
  drive_.WriteFile("D:\\Manuais\\vazio.pdf", "");
  // writes holds the expected size of each write: 20000 bytes go out as 8192 + 8192 + 3616, and an
  // empty file causes no write at all.
  struct Case {
    const char* arq;
    std::string content;
    std::vector<uint32_t> writes;
  } cases[] = {
      {"D:\\Manuais\\sub\\bin.dat", binary, {8192, 8192, 3616}},
      {"D:\\Manuais\\vazio.pdf", "", {}},
      {"D:\\MANUAIS\\SUB\\BIN.DAT", binary, {8192, 8192, 3616}},
  };
  // A host that sends files itself gets the file whole, with no write.
  for (bool host_sends : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.arq) + (host_sends ? " sent by the host" : " written"));
      Exchange ex;
      ex.path = "/lermanuais";
      ex.body = Form({{"arq", c.arq}, {"u", u}, {"p", p}});
      ex.take_transmits = host_sends;
      vok_test::Run(ex);
      EXPECT_EQ(Wire(ex), kDownloadHeaders + c.content);
      EXPECT_EQ(ex.write_sizes, host_sends ? std::vector<uint32_t>{} : c.writes);
      // The empty file also counts one transmit when the host sends, although it causes no write
      // the other way.
      EXPECT_EQ(ex.transmit_calls, host_sends ? 1 : 0);
      EXPECT_EQ(ex.header_calls, 1);
      EXPECT_EQ(ex.result, HSE_STATUS_SUCCESS);
    }
  }
}

// While the host sends a file, the download holds it as while it writes it:
// a second download of it fails.
TEST_F(ManualsTest, FileSentByTheHostIsHeldUntilItIsSent) {
  std::string u, p;
  if (!Login(u, p)) GTEST_SKIP() << vok_test::kNoFbServer;
  Exchange ex;
  ex.path = "/lermanuais";
  ex.body = Form({{"arq", "D:\\Manuais\\a.pdf"}, {"u", u}, {"p", p}});
  ex.take_transmits = true;
  std::string second;
  // The second download runs inside the first one's transmit call, so the overlap is certain
  // without threads or timing.
  ex.on_transmit = [&] { second = Wire(Read("D:\\Manuais\\a.pdf", u, p)); };
  vok_test::Run(ex);
  EXPECT_EQ(ex.transmit_calls, 1);
  // Error 32 is the Windows sharing violation.
  EXPECT_EQ(second, ErrorAnswer(platform::FileOpenError("D:\\Manuais\\a.pdf", 32), "/lermanuais"));
  // Once it is sent, the file is free again.
  EXPECT_TRUE(Wire(Read("D:\\Manuais\\a.pdf", u, p)).starts_with(kDownloadHeaders));
}

TEST_F(ManualsTest, LargeDownloadIsStreamed) {
  std::string u, p;
  if (!Login(u, p)) GTEST_SKIP() << vok_test::kNoFbServer;
  constexpr uint64_t kSize = 100ull << 20;
  drive_.WriteFile("D:\\Manuais\\grande.iso", "");
  // Sets the length without writing 100 MiB of content from the test.
  fs::resize_file(drive_.Host("D:\\Manuais\\grande.iso"), kSize);
  Exchange ex;
  ex.path = "/lermanuais";
  ex.body = Form({{"arq", "D:\\Manuais\\grande.iso"}, {"u", u}, {"p", p}});
  // The body is only counted, not kept, so the checks below use the status, headers and body_bytes
  // instead of the whole wire text.
  ex.store_body = false;
  vok_test::Run(ex);
  EXPECT_EQ(ex.status + "\r\n" + ex.headers, kDownloadHeaders);
  EXPECT_EQ(ex.body_bytes, kSize);
  // At 8192 bytes or less per write there are at least 12800 sizes to check. ASSERT stops at the
  // first bad one instead of reporting thousands.
  for (uint32_t size : ex.write_sizes) ASSERT_LE(size, 8192u);
}

TEST_F(ManualsTest, FileHeldOpenFailsWithSharingViolation) {
  std::string u, p;
  if (!Login(u, p)) GTEST_SKIP() << vok_test::kNoFbServer;
  // Must stay in scope until the request has been answered, since the open handle is what causes
  // the sharing violation.
  platform::File first = platform::File::OpenRead("D:\\Manuais\\a.pdf", platform::ShareMode::kExclusive);
  EXPECT_EQ(Wire(Read("D:\\Manuais\\a.pdf", u, p)),
            ErrorAnswer(platform::FileOpenError("D:\\Manuais\\a.pdf", 32), "/lermanuais"));
}

// A sub-folder swapped for a link to the outside and back while listings
// run: the folder is listed as it was checked, so no outside name appears.
TEST_F(ManualsTest, ListingNeverFollowsAFolderSwappedAfterTheCheck) {
  std::string u, p;
  if (!Login(u, p)) GTEST_SKIP() << vok_test::kNoFbServer;
  const fs::path sub = drive_.Host("D:\\Manuais\\sub");
  const fs::path outside = drive_.Host("D:\\Outra");
  // x.bin exists only in the outside folder, so its name in an answer proves that the link was
  // followed. Answers that are errors because of the swap are accepted.
  int leaks = 0;
  {
    vok_test::FolderSwapper swapper(sub, outside);
    for (int i = 0; i < 200; ++i) {
      if (Wire(List("D:\\Manuais\\sub", u, p)).find("x.bin") != std::string::npos) ++leaks;
    }
  }
  EXPECT_EQ(leaks, 0);
}

TEST_F(ManualsTest, ListingLeavesOutLinksTheDownloadRefuses) {
  std::string u, p;
  if (!Login(u, p)) GTEST_SKIP() << vok_test::kNoFbServer;
  fs::create_symlink(drive_.Host("D:\\Outra\\x.bin"), drive_.Host("D:\\Manuais\\x.bin"));
  // A link is judged by its target: d.pdf leads to a file inside the manuals, so it is listed
  // under its own name and can be downloaded, while x.bin leads outside and is left out.
  fs::create_symlink(drive_.Host("D:\\Manuais\\a.pdf"), drive_.Host("D:\\Manuais\\d.pdf"));
  EXPECT_EQ(Wire(List("", u, p)), TextAnswer("D:\\Manuais\\sub\\c.pdf\r\nD:\\Manuais\\a.pdf\r\n"
                                             "D:\\Manuais\\b.pdf\r\nD:\\Manuais\\d.pdf\r\n"));
  EXPECT_EQ(Wire(Read("D:\\Manuais\\d.pdf", u, p)), std::string(kDownloadHeaders) + "a");
}

TEST_F(ManualsTest, FilesOutsideTheManualsAreRefused) {
  std::string u, p;
  if (!Login(u, p)) GTEST_SKIP() << vok_test::kNoFbServer;
  fs::create_directory_symlink(drive_.Host("D:\\Outra"), drive_.Host("D:\\Manuais\\link"));
  fs::create_symlink(drive_.Host("D:\\Outra\\x.bin"), drive_.Host("D:\\Manuais\\x.bin"));
  const char* outside[] = {
      "D:\\Outra\\x.bin",      "D:\\Manuais\\..\\Outra\\x.bin", "D:\\Manuais\\link\\x.bin",
      "D:\\Manuais\\x.bin",    "D:\\ManuaisX\\y.bin",          "D:\\Manuais",
      "",
      // Missing files answer as existing ones: the page tells nothing of what exists.
      "D:\\Outra\\nada.bin",   "D:\\Manuais\\..\\Outra\\nada.bin", "D:\\Manuais\\link\\nada.bin",
      "D:\\Nada\\y.bin",       "E:\\y.bin",
  };
  for (const char* arq : outside) {
    SCOPED_TRACE(arq);
    Exchange ex = Read(arq, u, p);
    // The message repeats the path as the caller gave it and the code is 5 in every case, so only
    // the caller's own text differs between answers.
    EXPECT_EQ(Wire(ex), ErrorAnswer(platform::FileOpenError(arq, 5), "/lermanuais"));
    EXPECT_EQ(ex.result, HSE_STATUS_ERROR);
  }
}

// ---- Image list --------------------------------------------------------

class ImagensTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A zone without summer time, so that local dates are fixed.
    const char* tz = std::getenv("TZ");
    // Copied into a string because the pointer from getenv may no longer be valid after setenv.
    saved_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    // POSIX zone strings count hours west of Greenwich as positive, so this is UTC-3 with the name
    // "-03". tzset makes the C library take up the change.
    setenv("TZ", "<-03>3", 1);
    tzset();
    drive_.WriteSettings("[VOK.FrameWork]\r\nPathImagens=D:\\Imagens\r\n");
  }
  // Restores the zone for later tests in the same process, telling a variable that was unset from
  // one that was set to an empty value.
  void TearDown() override {
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  // Writes a file whose last write is the local time given.
  void WriteFileAt(const std::string& win_path, int year, int month, int day, int hour,
                   int minute, int second) {
    // The file is written before its time is set, as writing afterwards would move the last write
    // to now.
    drive_.WriteFile(win_path, "png");
    std::tm local{};
    // std::tm counts years from 1900 and months from 0, so May 2024 becomes 124 and 4.
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    local.tm_isdst = -1;
    // The first entry is the last access and the second the last write, in the order utimensat
    // expects.
    timespec times[2] = {{std::mktime(&local), 0}, {std::mktime(&local), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, drive_.Host(win_path).c_str(), times, 0), 0) << win_path;
  }

  vok_test::TempDrive drive_;
  std::optional<std::string> saved_tz_;
};

// The date is day/month/year, so 10/05/2024 selects from 9 May 00:00 on. a.png lies exactly on
// that limit and is included, while b.png falls just before it. c.PNG would reach 9 May if its odd
// second were rounded up, so it must be rounded down. There is no upper limit: f.png, dated about
// a year ahead, is listed too.
TEST_F(ImagensTest, SelectsFilesFromTheDayBefore) {
  WriteFileAt("D:\\Imagens\\a.png", 2024, 5, 9, 0, 0, 0);
  WriteFileAt("D:\\Imagens\\b.png", 2024, 5, 8, 23, 59, 58);
  WriteFileAt("D:\\Imagens\\c.PNG", 2024, 5, 8, 23, 59, 59);  // two-second date: 23:59:58
  WriteFileAt("D:\\Imagens\\d.png", 2024, 5, 12, 8, 0, 0);
  WriteFileAt("D:\\Imagens\\e.txt", 2024, 5, 12, 8, 0, 0);
  std::time_t next_year = std::time(nullptr) + 366 * 86400;
  drive_.WriteFile("D:\\Imagens\\sub\\f.png", "png");
  timespec times[2] = {{next_year, 0}, {next_year, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, drive_.Host("D:\\Imagens\\sub\\f.png").c_str(), times, 0), 0);

  Exchange ex = Post("/imagens", Form({{"data", "10/05/2024"}}));
  EXPECT_EQ(Wire(ex), TextAnswer("D:\\Imagens\\sub\\f.png\r\nD:\\Imagens\\a.png\r\n"
                                 "D:\\Imagens\\d.png\r\n"));
  EXPECT_EQ(ex.result, HSE_STATUS_SUCCESS);
}

TEST_F(ImagensTest, NoPngAnswersEmpty) {
  WriteFileAt("D:\\Imagens\\e.txt", 2024, 5, 12, 8, 0, 0);
  EXPECT_EQ(Wire(Post("/imagens", Form({{"data", "10/05/2024"}}))), kEmptyAnswer);
}

TEST_F(ImagensTest, ErrorsAreTheAnswer) {
  // Makes the images folder exist. Without it the answer would be the missing-folder error, which
  // comes before the date is looked at.
  WriteFileAt("D:\\Imagens\\a.png", 2024, 5, 9, 0, 0, 0);
  // Errors of this action come as plain 200 answers with the message as body, and markup in the
  // date is escaped. For the NUL case, "%00" followed by "0" decodes to a NUL and a zero. The
  // literal is split so that the zero is not read as part of the octal escape, and the length 25
  // (5 for the quoted date, 20 for the rest) keeps the text from ending at the NUL.
  struct Case {
    const char* name;
    std::string body;
    std::string answer;
  } cases[] = {
      {"impossible date", Form({{"data", "31/02/2024"}}), "'31/02/2024' is not a valid date"},
      {"absent date", "", "'' is not a valid date"},
      {"time after the date", Form({{"data", "10/05/2024 10:00"}}),
       "'10/05/2024 10:00' is not a valid date"},
      {"markup in the date", Form({{"data", "<b>\"&"}}),
       "'&lt;b&gt;&quot;&amp;' is not a valid date"},
      {"NUL byte in the date", "data=1%000", std::string("'1\0" "0' is not a valid date", 25)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange ex = Post("/imagens", c.body);
    EXPECT_EQ(Wire(ex), TextAnswer(c.answer));
    EXPECT_EQ(ex.result, HSE_STATUS_SUCCESS);
  }
}

TEST_F(ImagensTest, MissingFolderComesBeforeTheDate) {
  struct Case {
    const char* name;
    std::string settings;
  } cases[] = {
      {"folder absent", "[VOK.FrameWork]\r\nPathImagens=D:\\Nada\r\n"},
      {"key absent", "[VOK.FrameWork]\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the settings from SetUp, and the next request must already follow them. A missing
    // key is expected to give the same error as a folder that does not exist.
    drive_.WriteSettings(c.settings);
    // "xx" is no valid date either, so getting the folder error shows which check runs first.
    EXPECT_EQ(Wire(Post("/imagens", Form({{"data", "xx"}}))), TextAnswer("I/O error 3"));
  }
}

}  // namespace

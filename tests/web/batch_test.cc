#include "web/batch.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/fs_calls.h"
#include "tests/support/fake_ecb.h"
#include "tests/support/fs_paths.h"
#include "web/uwm.h"

namespace {

namespace fs = std::filesystem;
using vok_test::Exchange;
using vok_test::Form;
using vok_test::Post;
using vok_test::Wire;

const char kEmptyAnswer[] = "200 OK\r\nContent-Type: text/html\r\n\r\n";

std::string TextAnswer(std::string_view body) {
  return "200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::string ErrorAnswer(std::string_view message, std::string_view path) {
  std::string page = "<html><body><h1>Internal Application Error</h1>\r\n<p>" +
                     std::string(message) + "\r\n<p><hr width=\"100%\"><i>" +
                     std::string(path) + "</i></body></html>";
  return "500 Internal Server Error\r\nContent-Type: text/html\r\nContent-Length: " +
         std::to_string(page.size()) + "\r\n\r\n" + page;
}

// Returns a 21-character key with digits a, b and c at positions 7, 16 and
// 21 and letters everywhere else.
std::string KeyWith(char a, char b, char c) {
  std::string key = "ABCDEFGHIJKLMNOPQRSTU";
  key[6] = a;
  key[15] = b;
  key[20] = c;
  return key;
}

// The identifying fields of one batch. The key is
//   tag "TM12345" | rep "ABCD" | coddh "0000700003000000" | totallote
// so positions 7, 16 and 21 hold 5, 7 and 3 (check digit 2) and the total
// sits at positions 28 to 35.
struct Batch {
  std::string loja = "VELDOR";
  std::string tag = "TM12345";
  std::string representante = "ABCDEF";
  std::string coddh = "0000700003000000";
  std::string totallote = "00012345";

  std::string Key() const { return tag + representante.substr(0, 4) + coddh + totallote; }

  std::string UploadBody(std::string_view xml) const {
    return Form({{"loja", loja}, {"tag", tag}, {"representante", representante},
                 {"coddh", coddh}, {"totallote", totallote}, {"xmldata", xml}});
  }
  std::string VerifyBody() const {
    return Form({{"loja", loja}, {"tag", tag}, {"representante", representante},
                 {"coddh", coddh}, {"totallote", totallote}});
  }
};

// Every batch test runs over the fast paths and over the fallbacks.
class BatchTest : public ::testing::TestWithParam<vok_test::FsPaths> {
 protected:
  void SetUp() override {
    drive_.WriteSettings("[VOK.Mobile.VELDOR]\r\nPathXML=D:\\Pedidos\r\n");
  }

  // Names of every entry in the host folder of a Windows folder.
  std::vector<std::string> Entries(std::string_view win_folder) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(drive_.Host(win_folder), ec)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  vok_test::TempDrive drive_;
  vok_test::ScopedFsPaths paths_{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(FileSystems, BatchTest, vok_test::kBothFsPaths, vok_test::FsPathsName);

// ---------------------------------------------------------------------------
// Check digit

TEST(CheckDigitTest, WorkedValues) {
  struct Case {
    std::string key;
    const char* digit;
  } cases[] = {
      {KeyWith('8', '9', '2'), "9"},
      {KeyWith('9', '9', '0'), "9"},  // "0" at 21 is taken as 1
      {KeyWith('5', '7', '3'), "2"},
      {KeyWith('4', '1', '9'), "0"},
      {KeyWith('0', '9', '3'), "0"},
      {KeyWith('9', '0', '3'), "0"},
      {KeyWith('9', '9', '9'), "9"},
      {KeyWith('7', '7', '1'), "4"},  // 49 -> 13 -> 4
      {KeyWith('5', '7', '3') + "tail of any text", "2"},
  };
  vok::TWM1 module;
  for (const Case& c : cases) {
    EXPECT_EQ(module.CalcCheckDigit(c.key), c.digit) << c.key;
  }
}

TEST(CheckDigitTest, BadPositionsFailWithTheIntegerMessage) {
  struct Case {
    std::string key;
    const char* message;
  } cases[] = {
      {KeyWith('5', '7', '3').substr(0, 20), "'' is not a valid integer value"},
      {"", "'' is not a valid integer value"},
      {KeyWith(' ', '7', '3'), "' ' is not a valid integer value"},
      {KeyWith('5', 'X', '3'), "'X' is not a valid integer value"},
      {KeyWith('5', '7', '-'), "'-' is not a valid integer value"},
      {KeyWith('a', 'b', 'c'), "'a' is not a valid integer value"},  // first bad one named
  };
  vok::TWM1 module;
  for (const Case& c : cases) {
    try {
      module.CalcCheckDigit(c.key);
      ADD_FAILURE() << "no error for " << c.key;
    } catch (const platform::ConversionError& e) {
      EXPECT_STREQ(e.what(), c.message) << c.key;
    }
  }
}

// ---------------------------------------------------------------------------
// Upload and confirmation

TEST_P(BatchTest, UploadThenConfirmAnswersTheTotal) {
  Batch batch;
  const std::string xml = "<lote id=\"1\">a&b \xE9</lote>";
  const std::string pending = "D:\\Pedidos\\VELDOR\\" + batch.Key() + "2.dwl";
  const std::string confirmed = "D:\\Pedidos\\VELDOR\\" + batch.Key() + "2.xml";

  Exchange up = Post("/uploadxml", batch.UploadBody(xml));
  EXPECT_EQ(up.result, static_cast<uint32_t>(HSE_STATUS_SUCCESS));
  EXPECT_EQ(Wire(up), kEmptyAnswer);
  EXPECT_EQ(drive_.ReadFile(pending), xml + "\r\n");
  // The temporary the content went through is gone.
  EXPECT_EQ(Entries("D:\\Pedidos\\VELDOR"), std::vector<std::string>{batch.Key() + "2.dwl"});

  Exchange verify = Post("/xmlverify", batch.VerifyBody());
  EXPECT_EQ(verify.result, static_cast<uint32_t>(HSE_STATUS_SUCCESS));
  EXPECT_EQ(Wire(verify), TextAnswer("Total do Lote: 123,45"));
  EXPECT_EQ(drive_.ReadFile(pending), "<absent>");
  EXPECT_EQ(drive_.ReadFile(confirmed), xml + "\r\n");

  // Confirmed once: a second confirmation finds no pending file.
  EXPECT_EQ(Wire(Post("/xmlverify", batch.VerifyBody())), TextAnswer("Erro"));
  EXPECT_EQ(drive_.ReadFile(confirmed), xml + "\r\n");
}

TEST_P(BatchTest, TotalIsTrimmedAndFormatted) {
  struct Case {
    const char* totallote;
    const char* answer;
  } cases[] = {
      {"00012345", "Total do Lote: 123,45"},
      {"   12345", "Total do Lote: 12.345,00"},
      {"12345678", "Total do Lote: 123.456,78"},
      {"00000000", "Total do Lote: 0,00"},
      {"00012345XYZ", "Total do Lote: 123,45"},  // only characters 28 to 35
  };
  for (const Case& c : cases) {
    Batch batch;
    batch.totallote = c.totallote;
    Post("/uploadxml", batch.UploadBody("x"));
    EXPECT_EQ(Post("/xmlverify", batch.VerifyBody()).response_body, c.answer) << c.totallote;
  }
}

TEST_P(BatchTest, TotalThatIsNoNumberFailsAfterTheRename) {
  Batch batch;
  batch.totallote = "";
  batch.coddh = "0000700003";  // key of 21 characters: the digit works, the total not
  Post("/uploadxml", batch.UploadBody("x"));
  Exchange verify = Post("/xmlverify", batch.VerifyBody());
  EXPECT_EQ(verify.result, static_cast<uint32_t>(HSE_STATUS_ERROR));
  EXPECT_EQ(Wire(verify), ErrorAnswer("',' is not a valid floating point value", "/xmlverify"));
  EXPECT_EQ(drive_.ReadFile("D:\\Pedidos\\VELDOR\\" + batch.Key() + "2.xml"), "x\r\n");
  EXPECT_EQ(drive_.ReadFile("D:\\Pedidos\\VELDOR\\" + batch.Key() + "2.dwl"), "<absent>");
}

TEST_P(BatchTest, ShortKeyFailsAtTheCheckDigit) {
  Batch batch;
  batch.coddh = "00007";  // key of 16 characters
  batch.totallote = "";
  Exchange up = Post("/uploadxml", batch.UploadBody("x"));
  EXPECT_EQ(up.result, static_cast<uint32_t>(HSE_STATUS_ERROR));
  EXPECT_EQ(Wire(up), ErrorAnswer("'' is not a valid integer value", "/uploadxml"));
  // The folder exists by then, but no file was written.
  EXPECT_TRUE(fs::is_directory(drive_.Host("D:\\Pedidos\\VELDOR")));
  EXPECT_TRUE(Entries("D:\\Pedidos\\VELDOR").empty());

  Exchange verify = Post("/xmlverify", batch.VerifyBody());
  EXPECT_EQ(Wire(verify), ErrorAnswer("'' is not a valid integer value", "/xmlverify"));
}

// The settings text is kept between requests (the stamps read as long
// settled): an edit or a replacement before a request is still seen by it.
TEST_P(BatchTest, SettingsEditTakesEffectWithTheNextRequest) {
  const vok_test::FrozenFileTimes settled(time(nullptr) - 3600);
  Batch first;
  EXPECT_EQ(Wire(Post("/uploadxml", first.UploadBody("<a/>"))), kEmptyAnswer);
  EXPECT_EQ(Entries("D:\\Pedidos\\VELDOR"), std::vector<std::string>{first.Key() + "2.dwl"});

  drive_.WriteSettings("[VOK.Mobile.VELDOR]\r\nPathXML=D:\\Novos\r\n");
  // The confirmation looks in the new folder, where the batch is not.
  EXPECT_EQ(Wire(Post("/xmlverify", first.VerifyBody())), TextAnswer("Erro"));
  Batch second;
  second.coddh = "0000700003000001";
  EXPECT_EQ(Wire(Post("/uploadxml", second.UploadBody("<b/>"))), kEmptyAnswer);
  EXPECT_EQ(Entries("D:\\Novos\\VELDOR"), std::vector<std::string>{second.Key() + "2.dwl"});

  fs::remove(drive_.Host("C:\\VOK\\VOK.Net\\Config\\VOK.Config"));
  fs::create_directory(drive_.Host("C:\\VOK\\VOK.Net\\Config\\VOK.Config"));
  EXPECT_EQ(Wire(Post("/uploadxml", second.UploadBody("<c/>"))),
            ErrorAnswer("I/O error 5", "/uploadxml"));
  EXPECT_EQ(Entries("D:\\Novos\\VELDOR"), std::vector<std::string>{second.Key() + "2.dwl"});
}

TEST_P(BatchTest, StoreCodeChoosesSectionAndFolder) {
  drive_.WriteSettings(
      "[VOK.Mobile.VELDOR]\r\nPathXML=D:\\Pedidos\r\n"
      "[vok.mobile.loja2]\r\nPathXML=E:\\Lojas\r\n"
      "[VOK.Mobile. S3]\r\nPathXML=F:\\Outra\r\n");
  fs::create_directory(drive_.Host("E:\\"));
  fs::create_directory(drive_.Host("F:\\"));
  struct Case {
    const char* loja;     // nullptr: field absent
    std::string folder;   // where the pending file lands
  } cases[] = {
      {nullptr, "D:\\Pedidos\\VELDOR"},
      {"   ", "D:\\Pedidos\\VELDOR"},
      {"\t\r\n", "D:\\Pedidos\\VELDOR"},
      {"LOJA2", "E:\\Lojas\\LOJA2"},     // section matched without regard to case
      {" S3", "F:\\Outra\\ S3"},         // blanks kept in section and folder
      {" S4 ", "C:\\ S4 "},              // no section: PathXML empty, folder \<store>
  };
  for (const Case& c : cases) {
    Batch batch;
    std::string body;
    if (c.loja) {
      batch.loja = c.loja;
      body = batch.UploadBody("x");
    } else {
      body = Form({{"tag", batch.tag}, {"representante", batch.representante},
                   {"coddh", batch.coddh}, {"totallote", batch.totallote}, {"xmldata", "x"}});
    }
    Exchange up = Post("/uploadxml", body);
    EXPECT_EQ(Wire(up), kEmptyAnswer) << c.folder;
    EXPECT_EQ(drive_.ReadFile(c.folder + "\\" + batch.Key() + "2.dwl"), "x\r\n") << c.folder;
  }
}

TEST_P(BatchTest, UploadContentRules) {
  Batch batch;
  const std::string pending = "D:\\Pedidos\\VELDOR\\" + batch.Key() + "2.dwl";

  // No "xmldata": the file holds just the line end.
  Post("/uploadxml", batch.VerifyBody());
  EXPECT_EQ(drive_.ReadFile(pending), "\r\n");

  // A repeated upload replaces the pending file completely.
  Post("/uploadxml", batch.UploadBody("a much longer first content"));
  Post("/uploadxml", batch.UploadBody("second"));
  EXPECT_EQ(drive_.ReadFile(pending), "second\r\n");
  EXPECT_EQ(Entries("D:\\Pedidos\\VELDOR").size(), 1u);
}

TEST_P(BatchTest, ConfirmedFileIsNeverReplaced) {
  Batch batch;
  const std::string pending = "D:\\Pedidos\\VELDOR\\" + batch.Key() + "2.dwl";
  const std::string confirmed = "D:\\Pedidos\\VELDOR\\" + batch.Key() + "2.xml";
  drive_.WriteFile(confirmed, "old confirmed\r\n");
  Post("/uploadxml", batch.UploadBody("new"));

  EXPECT_EQ(Wire(Post("/xmlverify", batch.VerifyBody())), TextAnswer("Erro"));
  EXPECT_EQ(drive_.ReadFile(confirmed), "old confirmed\r\n");
  EXPECT_EQ(drive_.ReadFile(pending), "new\r\n");
}

// What another program does between two confirmations is seen by the
// second, though the first answered from what it saw: a batch put in place
// (store folder and all), and a settings edit of the same size under a file
// clock that does not move.
TEST_P(BatchTest, ChangesByAnotherProgramBetweenRequestsAreSeen) {
  const vok_test::FrozenFileTimes settled(time(nullptr) - 3600);
  Batch batch;
  EXPECT_EQ(Wire(Post("/xmlverify", batch.VerifyBody())), TextAnswer("Erro"));
  EXPECT_EQ(Wire(Post("/xmlverify", batch.VerifyBody())), TextAnswer("Erro"));
  fs::create_directories(drive_.Host("D:\\Pedidos\\veldor"));
  std::ofstream(drive_.Host("D:\\Pedidos\\veldor\\" + batch.Key() + "2.dwl")) << "<a/>\r\n";
  EXPECT_EQ(Wire(Post("/xmlverify", batch.VerifyBody())), TextAnswer("Total do Lote: 123,45"));

  drive_.WriteSettings("[VOK.Mobile.VELDOR]\r\nPathXML=D:\\Pedidxs\r\n");
  fs::create_directories(drive_.Host("D:\\Pedidxs\\VELDOR"));
  std::ofstream(drive_.Host("D:\\Pedidxs\\VELDOR\\" + batch.Key() + "2.dwl")) << "<b/>\r\n";
  EXPECT_EQ(Wire(Post("/xmlverify", batch.VerifyBody())), TextAnswer("Total do Lote: 123,45"));
  EXPECT_EQ(Wire(Post("/xmlverify", batch.VerifyBody())), TextAnswer("Erro"));
}

TEST_P(BatchTest, VerifyWithoutPendingFileAnswersErro) {
  Batch batch;
  EXPECT_EQ(Wire(Post("/xmlverify", batch.VerifyBody())), TextAnswer("Erro"));
}

TEST_P(BatchTest, UnwritablePendingFileGivesTheCreationError) {
  Batch batch;
  const std::string pending = "D:\\Pedidos\\VELDOR\\" + batch.Key() + "2.dwl";
  fs::create_directories(drive_.Host(pending));  // a folder in the file's place
  Exchange up = Post("/uploadxml", batch.UploadBody("x"));
  EXPECT_EQ(up.result, static_cast<uint32_t>(HSE_STATUS_ERROR));
  EXPECT_EQ(up.status, "500 Internal Server Error");
  const std::string prefix = "<html><body><h1>Internal Application Error</h1>\r\n<p>Cannot create file &quot;" +
                             pending + "&quot;. ";
  EXPECT_EQ(up.response_body.substr(0, prefix.size()), prefix);
  EXPECT_EQ(Entries("D:\\Pedidos\\VELDOR"), std::vector<std::string>{batch.Key() + "2.dwl"});
}

// A key holding a NUL byte names no file: the creation error names the whole
// path, never the part before the NUL.
TEST_P(BatchTest, KeyWithNulByteFailsWithTheWholePath) {
  Batch batch;
  batch.totallote = std::string("0001\0" "345", 8);
  const std::string pending = "D:\\Pedidos\\VELDOR\\" + batch.Key() + "2.dwl";
  Exchange up = Post("/uploadxml", batch.UploadBody("x"));
  EXPECT_EQ(up.result, static_cast<uint32_t>(HSE_STATUS_ERROR));
  EXPECT_EQ(Wire(up), ErrorAnswer("Cannot create file &quot;" + pending +
                                      "&quot;. The filename, directory name, or volume label "
                                      "syntax is incorrect",
                                  "/uploadxml"));
  EXPECT_TRUE(Entries("D:\\Pedidos\\VELDOR").empty());
}

// A body that ends before its announced length (the device went away in the
// middle of the upload) is no batch: the request fails and the pending file
// written before stays as it was.
TEST_P(BatchTest, UploadCutShortKeepsThePendingFile) {
  Batch batch;
  const std::string pending = "D:\\Pedidos\\VELDOR\\" + batch.Key() + "2.dwl";
  Post("/uploadxml", batch.UploadBody("<lote>complete</lote>"));
  for (size_t preload : {size_t{0}, size_t{48 * 1024}}) {
    Exchange ex;
    ex.path = "/uploadxml";
    const std::string full = batch.UploadBody("<lote>second, never arrived whole</lote>");
    ex.body = full.substr(0, full.size() - 20);
    ex.variables["CONTENT_LENGTH"] = std::to_string(full.size());
    ex.preload = preload;
    vok_test::Run(ex);
    EXPECT_EQ(ex.result, static_cast<uint32_t>(HSE_STATUS_ERROR)) << preload;
    EXPECT_EQ(ex.status, "500 Internal Server Error") << preload;
    EXPECT_EQ(drive_.ReadFile(pending), "<lote>complete</lote>\r\n") << preload;
  }
}

// A store folder that cannot be created ends the upload with the empty
// answer; nothing is written anywhere.
TEST_P(BatchTest, StoreFolderThatCannotBeCreatedEndsTheUpload) {
  drive_.WriteFile("D:\\Pedidos\\VELDOR", "a file where the store folder belongs");
  Batch batch;
  EXPECT_EQ(Wire(Post("/uploadxml", batch.UploadBody("x"))), kEmptyAnswer);
  EXPECT_EQ(drive_.ReadFile("D:\\Pedidos\\VELDOR"), "a file where the store folder belongs");
  EXPECT_EQ(Entries("D:\\Pedidos"), std::vector<std::string>{"VELDOR"});
  EXPECT_EQ(Wire(Post("/xmlverify", batch.VerifyBody())), TextAnswer("Erro"));
}

// Store codes and keys that could lead out of the store folder are refused
// before anything is touched.
TEST_P(BatchTest, UnsafeNamesAreRefused) {
  struct Case {
    const char* field;
    const char* value;
  } cases[] = {
      {"loja", ".."},        {"loja", "."},           {"loja", "a/b"},
      {"loja", "a\\b"},      {"loja", "c:"},          {"loja", "..\\x"},
      {"tag", ".."},         {"tag", "..\\..\\x"},    {"tag", "TM/12345"},
      {"representante", ".."}, {"coddh", "00007\\0003000000"},
      {"totallote", "C:0012345"}, {"tag", "TM1234."},  // with rep ".BCD": ".." across fields
  };
  for (const Case& c : cases) {
    Batch batch;
    std::string field = c.field;
    if (field == "loja") batch.loja = c.value;
    if (field == "tag") batch.tag = c.value;
    if (field == "representante") batch.representante = c.value;
    if (field == "coddh") batch.coddh = c.value;
    if (field == "totallote") batch.totallote = c.value;
    if (std::string_view(c.value) == "TM1234.") batch.representante = ".BCD";
    SCOPED_TRACE(field + "=" + c.value);

    EXPECT_EQ(Wire(Post("/uploadxml", batch.UploadBody("x"))), kEmptyAnswer);
    EXPECT_EQ(Wire(Post("/xmlverify", batch.VerifyBody())), TextAnswer("Erro"));
    // Nothing but the settings file and its folders under the drive root.
    std::vector<std::string> entries;
    for (const auto& e : fs::recursive_directory_iterator(drive_.root())) {
      entries.push_back(fs::relative(e.path(), drive_.root()).string());
    }
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"c", "c/VOK", "c/VOK/VOK.Net", "c/VOK/VOK.Net/Config",
                                                 "c/VOK/VOK.Net/Config/VOK.Config", "d"}));
  }
}

// A store of "." or ".." would name the folder above; a pending file there is
// left alone by the confirmation.
TEST_P(BatchTest, UnsafeStoreNeverConfirmsAFileElsewhere) {
  drive_.WriteSettings("");
  for (const char* loja : {".", ".."}) {
    Batch batch;
    batch.loja = loja;
    const std::string outside = "C:\\" + batch.Key() + "2.dwl";
    drive_.WriteFile(outside, "outside\r\n");
    EXPECT_EQ(Post("/xmlverify", batch.VerifyBody()).response_body, "Erro") << loja;
    EXPECT_EQ(drive_.ReadFile(outside), "outside\r\n") << loja;
  }
}

TEST_P(BatchTest, TwoConfirmationsAtOnceGiveOneTotal) {
  for (int round = 0; round < 20; ++round) {
    Batch batch;
    batch.tag = "TM1234" + std::to_string(round % 10);  // position 7 stays a digit
    batch.coddh = "00007000030000" + std::to_string(10 + round);
    Post("/uploadxml", batch.UploadBody("x"));

    std::atomic<int> ready{0};
    std::string answers[2];
    std::vector<std::thread> threads;
    for (std::string& answer : answers) {
      threads.emplace_back([&] {
        ++ready;
        while (ready.load() < 2) std::this_thread::yield();
        answer = Post("/xmlverify", batch.VerifyBody()).response_body;
      });
    }
    for (std::thread& t : threads) t.join();
    int totals = 0;
    for (const std::string& answer : answers) {
      if (answer == "Total do Lote: 123,45") ++totals;
      else EXPECT_EQ(answer, "Erro");
    }
    EXPECT_EQ(totals, 1) << "round " << round;
  }
}

// ---------------------------------------------------------------------------
// A server killed in the middle of a write or a confirmation

// Ends the process inside the first call of a kind on a path with a given
// ending, as a kill -9 there would: nothing after it runs.
class DieInCall : public platform::FsCallsWrapper {
 public:
  enum Call { kRename, kUnlink };
  static constexpr int kDied = 77;
  DieInCall(Call call, std::string ending)
      : FsCallsWrapper(&platform::CurrentFsCalls()), call_(call), ending_(std::move(ending)) {}
  int Rename(const char* from, const char* to) override {
    if (call_ == kRename && std::string_view(to).ends_with(ending_)) _exit(kDied);
    return FsCallsWrapper::Rename(from, to);
  }
  int Unlink(const char* path) override {
    if (call_ == kUnlink && std::string_view(path).ends_with(ending_)) _exit(kDied);
    return FsCallsWrapper::Unlink(path);
  }

 private:
  Call call_;
  std::string ending_;
};

// Runs `requests` in a child process that dies in the call `die` names;
// returns the child's exit code (DieInCall::kDied when it died there).
int RunInDyingChild(DieInCall::Call call, const std::string& ending,
                    const std::function<void()>& requests) {
  const pid_t pid = fork();
  if (pid == 0) {
    DieInCall die(call, ending);
    platform::SetFsCalls(&die);
    requests();
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The two-names state arises only where the confirmation links and unlinks.
class BatchFaultTest : public BatchTest {};
INSTANTIATE_TEST_SUITE_P(FileSystems, BatchFaultTest, ::testing::Values(vok_test::FsPaths::kFallbacks),
                         vok_test::FsPathsName);

// Killed between the link of the confirmed name and the unlink of the pending
// one, a confirmation leaves one file under both names; the next confirmation
// finishes it and answers the total, once.
TEST_P(BatchFaultTest, ConfirmationKilledBetweenLinkAndUnlinkIsFinishedByTheNext) {
  Batch batch;
  const std::string pending = "D:\\Pedidos\\VELDOR\\" + batch.Key() + "2.dwl";
  const std::string confirmed = "D:\\Pedidos\\VELDOR\\" + batch.Key() + "2.xml";
  ASSERT_EQ(Wire(Post("/uploadxml", batch.UploadBody("<lote/>"))), kEmptyAnswer);
  ASSERT_EQ(RunInDyingChild(DieInCall::kUnlink, ".dwl",
                            [&] { Post("/xmlverify", batch.VerifyBody()); }),
            DieInCall::kDied);
  struct stat p, c;
  ASSERT_EQ(stat(drive_.Host(pending).c_str(), &p), 0);
  ASSERT_EQ(stat(drive_.Host(confirmed).c_str(), &c), 0);
  ASSERT_EQ(p.st_ino, c.st_ino) << "the kill did not leave both names on one file";

  EXPECT_EQ(Wire(Post("/xmlverify", batch.VerifyBody())), TextAnswer("Total do Lote: 123,45"));
  EXPECT_EQ(Entries("D:\\Pedidos\\VELDOR"), std::vector<std::string>{batch.Key() + "2.xml"});
  EXPECT_EQ(drive_.ReadFile(confirmed), "<lote/>\r\n");
  EXPECT_EQ(Wire(Post("/xmlverify", batch.VerifyBody())), TextAnswer("Erro"));

  // A pending file that is another file beside the confirmed one stays "Erro".
  ASSERT_EQ(Wire(Post("/uploadxml", batch.UploadBody("<novo/>"))), kEmptyAnswer);
  EXPECT_EQ(Wire(Post("/xmlverify", batch.VerifyBody())), TextAnswer("Erro"));
  EXPECT_EQ(drive_.ReadFile(pending), "<novo/>\r\n");
  EXPECT_EQ(drive_.ReadFile(confirmed), "<lote/>\r\n");
}

// Fails the unlink of paths with a given ending, as an I/O error would.
class FailUnlink : public platform::FsCallsWrapper {
 public:
  explicit FailUnlink(std::string ending)
      : FsCallsWrapper(&platform::CurrentFsCalls()), ending_(std::move(ending)) {}
  int Unlink(const char* path) override {
    if (std::string_view(path).ends_with(ending_)) {
      errno = EIO;
      return -1;
    }
    return FsCallsWrapper::Unlink(path);
  }

 private:
  std::string ending_;
};

// A confirmation whose unlink of the pending name fails takes its link back:
// the batch stays pending, and a later confirmation succeeds.
TEST_P(BatchFaultTest, ConfirmationWhoseUnlinkFailsStaysPending) {
  Batch batch;
  ASSERT_EQ(Wire(Post("/uploadxml", batch.UploadBody("<lote/>"))), kEmptyAnswer);
  platform::FsCalls& forced = platform::CurrentFsCalls();
  {
    FailUnlink fail(".dwl");
    platform::SetFsCalls(&fail);
    EXPECT_EQ(Wire(Post("/xmlverify", batch.VerifyBody())), TextAnswer("Erro"));
    platform::SetFsCalls(&forced);
  }
  EXPECT_EQ(Entries("D:\\Pedidos\\VELDOR"), std::vector<std::string>{batch.Key() + "2.dwl"});
  EXPECT_EQ(Wire(Post("/xmlverify", batch.VerifyBody())), TextAnswer("Total do Lote: 123,45"));
}

// Finishes, as another host's confirmation of the same batch would, the
// fallback rename just before its own unlink of the pending name.
class FinishedMeanwhile : public platform::FsCallsWrapper {
 public:
  FinishedMeanwhile() : FsCallsWrapper(&platform::CurrentFsCalls()) {}
  int Unlink(const char* path) override {
    if (std::string_view(path).ends_with(".dwl") && !done_) {
      done_ = true;
      FsCallsWrapper::Unlink(path);
    }
    return FsCallsWrapper::Unlink(path);
  }

 private:
  bool done_ = false;
};

// A confirmation whose pending name another confirmation removed between its
// link and its unlink lost the race: it answers "Erro" and the confirmed file,
// which the other one answered for, stays.
TEST_P(BatchFaultTest, ConfirmationFinishedByAnotherKeepsTheConfirmedFile) {
  Batch batch;
  ASSERT_EQ(Wire(Post("/uploadxml", batch.UploadBody("<lote/>"))), kEmptyAnswer);
  platform::FsCalls& forced = platform::CurrentFsCalls();
  {
    FinishedMeanwhile other;
    platform::SetFsCalls(&other);
    EXPECT_EQ(Wire(Post("/xmlverify", batch.VerifyBody())), TextAnswer("Erro"));
    platform::SetFsCalls(&forced);
  }
  EXPECT_EQ(Entries("D:\\Pedidos\\VELDOR"), std::vector<std::string>{batch.Key() + "2.xml"});
  EXPECT_EQ(drive_.ReadFile("D:\\Pedidos\\VELDOR\\" + batch.Key() + "2.xml"), "<lote/>\r\n");
}

// Killed between naming its hidden temporary and renaming it over the pending
// file, a replacing upload leaves the temporary; the first upload into that
// folder in the next process removes it, with every other dead one, and
// leaves what may still be written or is not a temporary.
TEST_P(BatchTest, UploadKilledBeforeItsRenameLeavesATemporaryTheNextProcessRemoves) {
  Batch batch;
  const std::string folder = "D:\\Pedidos\\VELDOR";
  const std::string pending = folder + "\\" + batch.Key() + "2.dwl";
  ASSERT_EQ(RunInDyingChild(DieInCall::kRename, ".dwl",
                            [&] {
                              Post("/uploadxml", batch.UploadBody("first"));
                              Post("/uploadxml", batch.UploadBody("second"));
                            }),
            DieInCall::kDied);
  // The fallback renames every upload's temporary; the fast path only a replacing one's.
  const std::string before =
      GetParam() == vok_test::FsPaths::kFast ? "first\r\n" : "<absent>";
  ASSERT_EQ(drive_.ReadFile(pending), before);
  ASSERT_EQ(Entries(folder).size(), before == "<absent>" ? 1u : 2u) << "the kill left no temporary";
  const std::string left = Entries(folder)[0];
  ASSERT_TRUE(left.starts_with("." + batch.Key() + "2.dwl@")) << left;

  char host[256] = {};
  gethostname(host, sizeof host - 1);
  const std::string here = host;
  const auto two_hours_ago = fs::file_time_type::clock::now() - std::chrono::hours(2);
  struct Case {
    std::string name;
    bool old;
    bool stays;
  } cases[] = {
      {".a.dwl@" + here + "-1-0.tmp", false, true},             // this host, process 1 runs
      {".b.dwl@far.example-1-0.tmp", false, true},              // another host, recent
      {".c.dwl@far.example-99999999-3.tmp", true, false},       // another host, an hour old
      {".d.dwl@" + here + "-" + std::to_string(getpid()) + "-5.tmp", false, true},  // a live writer
      {".e.dwl@" + here + "-99999999-5.tmp", false, false},     // this host, process gone
      {".keep", true, true},                                    // not a temporary
      {".f.dwl@" + here + "-x-5.tmp", true, true},              // not a temporary's shape
  };
  for (const Case& c : cases) {
    drive_.WriteFile(folder + "\\" + c.name, "part");
    if (c.old) fs::last_write_time(drive_.Host(folder + "\\" + c.name), two_hours_ago);
  }

  Batch other;
  other.coddh = "0000700003000001";
  ASSERT_EQ(Wire(Post("/uploadxml", other.UploadBody("x"))), kEmptyAnswer);
  const std::vector<std::string> names = Entries(folder);
  EXPECT_EQ(std::count(names.begin(), names.end(), left), 0) << left;
  for (const Case& c : cases) {
    EXPECT_EQ(std::count(names.begin(), names.end(), c.name), c.stays ? 1 : 0) << c.name;
  }
  EXPECT_EQ(drive_.ReadFile(pending), before);
}

}  // namespace

#include "web/batch.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "tests/support/fake_ecb.h"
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

class BatchTest : public ::testing::Test {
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
};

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

TEST(CheckDigitTest, SafePathParts) {
  struct Case {
    const char* text;
    bool store;
    bool safe;
  } cases[] = {
      {"VELDOR", true, true},  {" S 1 ", true, true},  {"", false, true},
      {"a.b", true, true},     {".x", true, true},     {".", false, true},
      {".", true, false},      {"..", true, false},    {"..", false, false},
      {"a..b", false, false},  {"a/b", true, false},   {"a\\b", false, false},
      {"c:", true, false},     {"x:y", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vok::IsSafePathPart(c.text, c.store), c.safe) << c.text << " store=" << c.store;
  }
}

// ---------------------------------------------------------------------------
// Upload and confirmation

TEST_F(BatchTest, UploadThenConfirmAnswersTheTotal) {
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

TEST_F(BatchTest, TotalIsTrimmedAndFormatted) {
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

TEST_F(BatchTest, TotalThatIsNoNumberFailsAfterTheRename) {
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

TEST_F(BatchTest, ShortKeyFailsAtTheCheckDigit) {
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

TEST_F(BatchTest, StoreCodeChoosesSectionAndFolder) {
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

TEST_F(BatchTest, UploadContentRules) {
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

TEST_F(BatchTest, ConfirmedFileIsNeverReplaced) {
  Batch batch;
  const std::string pending = "D:\\Pedidos\\VELDOR\\" + batch.Key() + "2.dwl";
  const std::string confirmed = "D:\\Pedidos\\VELDOR\\" + batch.Key() + "2.xml";
  drive_.WriteFile(confirmed, "old confirmed\r\n");
  Post("/uploadxml", batch.UploadBody("new"));

  EXPECT_EQ(Wire(Post("/xmlverify", batch.VerifyBody())), TextAnswer("Erro"));
  EXPECT_EQ(drive_.ReadFile(confirmed), "old confirmed\r\n");
  EXPECT_EQ(drive_.ReadFile(pending), "new\r\n");
}

TEST_F(BatchTest, VerifyWithoutPendingFileAnswersErro) {
  Batch batch;
  EXPECT_EQ(Wire(Post("/xmlverify", batch.VerifyBody())), TextAnswer("Erro"));
}

TEST_F(BatchTest, UnwritablePendingFileGivesTheCreationError) {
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
TEST_F(BatchTest, KeyWithNulByteFailsWithTheWholePath) {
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
TEST_F(BatchTest, UploadCutShortKeepsThePendingFile) {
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
TEST_F(BatchTest, StoreFolderThatCannotBeCreatedEndsTheUpload) {
  drive_.WriteFile("D:\\Pedidos\\VELDOR", "a file where the store folder belongs");
  Batch batch;
  EXPECT_EQ(Wire(Post("/uploadxml", batch.UploadBody("x"))), kEmptyAnswer);
  EXPECT_EQ(drive_.ReadFile("D:\\Pedidos\\VELDOR"), "a file where the store folder belongs");
  EXPECT_EQ(Entries("D:\\Pedidos"), std::vector<std::string>{"VELDOR"});
  EXPECT_EQ(Wire(Post("/xmlverify", batch.VerifyBody())), TextAnswer("Erro"));
}

// Store codes and keys that could lead out of the store folder are refused
// before anything is touched.
TEST_F(BatchTest, UnsafeNamesAreRefused) {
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
TEST_F(BatchTest, UnsafeStoreNeverConfirmsAFileElsewhere) {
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

TEST_F(BatchTest, TwoConfirmationsAtOnceGiveOneTotal) {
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

}  // namespace

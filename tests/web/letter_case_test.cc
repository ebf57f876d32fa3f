// The actions over folders and files whose names differ in letter case from
// what callers and settings say, over the extension's entry point: what is on
// disk is found, nothing is made twice, no drive is invented, and settings
// that cannot be read fail the request.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fake_ecb.h"
#include "platform/resolve.h"
#include "tests/support/folder_swapper.h"
#include "web/error_pages.h"

namespace vok {
namespace {

namespace fs = std::filesystem;
using vok_test::Form;
using vok_test::Post;
using vok_test::Wire;

constexpr std::string_view kSettings =
    "[VOK.Mobile.VELDOR]\r\n"
    "PathXML=D:\\PEDIDOS\r\n"
    "[VOK.Mobile.A\xC7O]\r\n"
    "PathXML=d:\\pedidos\r\n"
    "[VOK.Mobile.LOJA2]\r\n"
    "PathXML=D:\\Pedidos\r\n"
    "[VOK.Mobile.LONGE]\r\n"
    "PathXML=Q:\\Pedidos\r\n"
    "[VOK.Mobile.REDE]\r\n"
    "PathXML=\\\\servidor\\pasta\r\n"
    "[VOK.FrameWork]\r\n"
    "PathImagens=D:\\PRODUTOS\\imagens\r\n";

// The batch of every test: key TM12345ABCD000070000300000000012345, check digit 2.
constexpr std::string_view kKey = "TM12345ABCD000070000300000000012345";

std::string BatchBody(std::string_view loja, bool with_xml = true) {
  if (with_xml) {
    return Form({{"loja", loja}, {"tag", "TM12345"}, {"representante", "ABCDEF"},
                 {"coddh", "0000700003000000"}, {"totallote", "00012345"}, {"xmldata", "<l/>"}});
  }
  return Form({{"loja", loja}, {"tag", "TM12345"}, {"representante", "ABCDEF"},
               {"coddh", "0000700003000000"}, {"totallote", "00012345"}});
}

const char kEmptyAnswer[] = "200 OK\r\nContent-Type: text/html\r\n\r\n";

std::string TextAnswer(std::string_view body) {
  return "200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

std::string ErrorAnswer(std::string_view path, std::string_view message) {
  const std::string page = ApplicationErrorPage(message, path);
  return "500 Internal Server Error\r\nContent-Type: text/html\r\nContent-Length: " +
         std::to_string(page.size()) + "\r\n\r\n" + page;
}

class LetterCaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drive_.WriteSettings(kSettings);
    fs::create_directories(Host("d/Pedidos/VELDOR"));
  }

  fs::path Host(const std::string& relative) const { return drive_.root() / relative; }

  std::vector<std::string> Names(const std::string& relative) const {
    return drive_.HostNames(relative);
  }

  vok_test::TempDrive drive_;
};

TEST_F(LetterCaseTest, BatchRoadFindsTheStoreFolderWhateverTheCase) {
  const std::string name(std::string(kKey) + "2");
  EXPECT_EQ(Wire(Post("/uploadxml", BatchBody("veldor"))), kEmptyAnswer);
  EXPECT_EQ(Names("d"), std::vector<std::string>{"Pedidos"});
  EXPECT_EQ(Names("d/Pedidos"), std::vector<std::string>{"VELDOR"});
  EXPECT_EQ(Names("d/Pedidos/VELDOR"), std::vector<std::string>{name + ".dwl"});

  EXPECT_EQ(Wire(Post("/xmlverify", BatchBody("VELDOR", false))),
            TextAnswer("Total do Lote: 123,45"));
  EXPECT_EQ(Names("d/Pedidos/VELDOR"), std::vector<std::string>{name + ".xml"});

  // Listing lines start with the folder as the settings and the caller give
  // it and end with the names on disk.
  EXPECT_EQ(Wire(Post("/listaarquivos", Form({{"loja", "veldor"}, {"filtro", "*.XML"}}))),
            TextAnswer("D:\\PEDIDOS\\veldor\\" + name + ".xml\r\n"));
  EXPECT_EQ(Wire(Post("/lerxml", Form({{"arq", "d:\\pedidos\\Veldor\\" + name + ".XML"}}))),
            TextAnswer("<l/>\r\n"));

  // The marked name is the caller's text with the marker swapped; the file
  // on disk keeps its folder.
  const std::string given = "D:\\PEDIDOS\\veldor\\" + name + ".xml";
  const std::string marked = "D:\\PEDIDOS\\veldor\\TF" + name.substr(2) + ".xml";
  EXPECT_EQ(Wire(Post("/importarxml", Form({{"arquivoxml", given}}))),
            TextAnswer("Conclu\xED" "do: " + marked));
  EXPECT_EQ(Names("d/Pedidos/VELDOR"), std::vector<std::string>{"TF" + name.substr(2) + ".xml"});
}

// Two names on disk that differ only in case, as a copy from a file system
// that kept both leaves them, the variant first in the folder's name order:
// a replacing write and a rename of the exact name change that file, never
// its variant.
TEST_F(LetterCaseTest, ExactNameWinsOverItsCaseVariantOnDisk) {
  const std::string name = std::string(kKey) + "2";
  const std::string folder = "D:\\Pedidos\\VELDOR\\";
  drive_.WriteFile(folder + name + ".dwl", "exact");
  drive_.WriteFile(folder + name + ".DWL", "variant");

  // The upload replaces its pending file of the exact name.
  EXPECT_EQ(Wire(Post("/uploadxml", BatchBody("VELDOR"))), kEmptyAnswer);
  EXPECT_EQ(drive_.ReadFile(folder + name + ".dwl"), "<l/>\r\n");
  EXPECT_EQ(drive_.ReadFile(folder + name + ".DWL"), "variant");

  // The confirmation renames that one.
  EXPECT_EQ(Wire(Post("/xmlverify", BatchBody("VELDOR", false))), TextAnswer("Total do Lote: 123,45"));
  EXPECT_EQ(Names("d/Pedidos/VELDOR"), (std::vector<std::string>{name + ".DWL", name + ".xml"}));
  EXPECT_EQ(drive_.ReadFile(folder + name + ".xml"), "<l/>\r\n");

  // The mark renames the confirmed file named, beside a variant of it.
  drive_.WriteFile(folder + name + ".XML", "variant xml");
  const std::string marked = "TF" + name.substr(2) + ".xml";
  EXPECT_EQ(Wire(Post("/importarxml", Form({{"arquivoxml", folder + name + ".xml"}}))),
            TextAnswer("Conclu\xED" "do: " + folder + marked));
  EXPECT_EQ(Names("d/Pedidos/VELDOR"), (std::vector<std::string>{marked, name + ".DWL", name + ".XML"}));
  EXPECT_EQ(drive_.ReadFile(folder + marked), "<l/>\r\n");
  EXPECT_EQ(drive_.ReadFile(folder + name + ".XML"), "variant xml");
}

// A device sends a batch again whose answer it did not get: a pending file
// beside the confirmed one, then a pending file replaced, each confirmation
// finding its target taken. The answers are those of a first upload, and
// the store folder, a big one, is never read again for them.
TEST_F(LetterCaseTest, RepeatedUploadsAnswerAsTheFirstWithoutReadingTheFolderAgain) {
  for (int i = 0; i < 5000; ++i) drive_.WriteFile("D:\\Pedidos\\VELDOR\\TM" + std::to_string(i) + ".xml", "");
  const std::string name(std::string(kKey) + "2");
  EXPECT_EQ(Wire(Post("/uploadxml", BatchBody("veldor"))), kEmptyAnswer);  // reads the folder
  EXPECT_EQ(Wire(Post("/xmlverify", BatchBody("veldor", false))), TextAnswer("Total do Lote: 123,45"));
  const size_t readings = platform::GetNameIndexUsage().readings;
  for (const char* content : {"<outro/>", "<terceiro/>"}) {
    SCOPED_TRACE(content);
    const std::string body =
        Form({{"loja", "VELDOR"}, {"tag", "TM12345"}, {"representante", "ABCDEF"},
              {"coddh", "0000700003000000"}, {"totallote", "00012345"}, {"xmldata", content}});
    EXPECT_EQ(Wire(Post("/uploadxml", body)), kEmptyAnswer);
    EXPECT_EQ(Wire(Post("/xmlverify", BatchBody("VELDOR", false))), TextAnswer("Erro"));
    EXPECT_EQ(Wire(Post("/lerxml", Form({{"arq", "d:\\pedidos\\veldor\\" + name + ".DWL"}}))),
              TextAnswer(std::string(content) + "\r\n"));
  }
  EXPECT_EQ(platform::GetNameIndexUsage().readings, readings);
  EXPECT_EQ(Names("d/Pedidos/VELDOR").size(), 5002u);  // no temporary left
}

TEST_F(LetterCaseTest, AccentedStoreCodeFindsItsSectionAndOneFolder) {
  EXPECT_EQ(Wire(Post("/uploadxml", BatchBody("A\xE7O"))), kEmptyAnswer);
  EXPECT_EQ(Wire(Post("/uploadxml", BatchBody("a\xC7o"))), kEmptyAnswer);
  EXPECT_EQ(Names("d/Pedidos"), (std::vector<std::string>{"A\xC3\xA7O", "VELDOR"}));
  EXPECT_EQ(Wire(Post("/xmlverify", BatchBody("A\xC7O", false))),
            TextAnswer("Total do Lote: 123,45"));
}

TEST_F(LetterCaseTest, StoreOnAMissingDriveOrShareIsNeverCreated) {
  fs::create_directories(Host("unc/servidor"));
  for (std::string_view loja : {"LONGE", "rede"}) {
    SCOPED_TRACE(loja);
    EXPECT_EQ(Wire(Post("/uploadxml", BatchBody(loja))), kEmptyAnswer);
    EXPECT_EQ(Wire(Post("/xmlverify", BatchBody(loja, false))), TextAnswer("Erro"));
  }
  EXPECT_EQ(Names(""), (std::vector<std::string>{"c", "d", "unc"}));
  EXPECT_EQ(Names("unc"), std::vector<std::string>{"servidor"});
  EXPECT_TRUE(Names("unc/servidor").empty());
}

// Store LOJA2 has no folder of its own, only "loja2", a link to a folder
// elsewhere: every action follows it, as Windows follows a link or junction
// there, so each path the listing hands out is one the read and the mark take.
TEST_F(LetterCaseTest, StoreFolderReachedThroughACaseVariantLinkServesEveryAction) {
  const fs::path outside = drive_.root().string() + "-fora";
  struct Case {
    const char* where;
    fs::path target;
  } cases[] = {
      {"inside the drive root", Host("d/Fora")},
      {"outside the drive root", outside},
  };
  const std::string name = std::string(kKey) + "2";
  const std::string folder = "D:\\Pedidos\\LOJA2\\";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    fs::create_directories(c.target);
    fs::create_directory_symlink(c.target, Host("d/Pedidos/loja2"));

    EXPECT_EQ(Wire(Post("/uploadxml", BatchBody("LOJA2"))), kEmptyAnswer);
    EXPECT_EQ(Wire(Post("/xmlverify", BatchBody("LOJA2", false))), TextAnswer("Total do Lote: 123,45"));
    EXPECT_EQ(Wire(Post("/listaarquivos", Form({{"loja", "LOJA2"}, {"filtro", "*.xml"}}))),
              TextAnswer(folder + name + ".xml\r\n"));
    EXPECT_EQ(Wire(Post("/lerxml", Form({{"arq", folder + name + ".xml"}}))), TextAnswer("<l/>\r\n"));
    EXPECT_EQ(Wire(Post("/importarxml", Form({{"arquivoxml", folder + name + ".xml"}}))),
              TextAnswer("Conclu\xED" "do: " + folder + "TF" + name.substr(2) + ".xml"));
    EXPECT_EQ(Wire(Post("/listaarquivos", Form({{"loja", "LOJA2"}, {"filtro", "*.xml"}}))),
              TextAnswer(folder + "TF" + name.substr(2) + ".xml\r\n"));

    std::vector<std::string> target_names;
    for (const auto& entry : fs::directory_iterator(c.target)) target_names.push_back(entry.path().filename().string());
    EXPECT_EQ(target_names, std::vector<std::string>{"TF" + name.substr(2) + ".xml"});
    EXPECT_TRUE(fs::is_symlink(Host("d/Pedidos/loja2")));
    fs::remove(Host("d/Pedidos/loja2"));
    fs::remove_all(c.target);
  }

  // The rest of the drive stays out of reach: a path beside the link's
  // folder is in no store folder.
  drive_.WriteFile("D:\\Segredo\\TM1.xml", "secret");
  fs::create_directory_symlink(Host("d/Fora"), Host("d/Pedidos/loja2"));
  fs::create_directories(Host("d/Fora"));
  const std::string beside = "D:\\Pedidos\\LOJA2\\..\\..\\Segredo\\TM1.xml";
  EXPECT_EQ(Wire(Post("/lerxml", Form({{"arq", beside}}))),
            ErrorAnswer("/lerxml", "Cannot open file \"" + beside + "\". Access is denied"));
  EXPECT_EQ(Wire(Post("/importarxml", Form({{"arquivoxml", beside}}))), TextAnswer("Arquivo n\xE3o encontrado"));
  EXPECT_EQ(drive_.ReadFile("D:\\Segredo\\TM1.xml"), "secret");
}

TEST_F(LetterCaseTest, ImagesFolderInAnotherCaseIsListedAsTheSettingsNameIt) {
  drive_.WriteFile("D:\\Produtos\\Imagens\\Sub\\b.PNG", "");
  drive_.WriteFile("D:\\Produtos\\Imagens\\a.png", "");
  EXPECT_EQ(Wire(Post("/imagens", Form({{"data", "01/01/2000"}}))),
            TextAnswer("D:\\PRODUTOS\\imagens\\Sub\\b.PNG\r\nD:\\PRODUTOS\\imagens\\a.png\r\n"));
}

TEST_F(LetterCaseTest, SettingsFileFoundWhateverTheCaseOfItsPath) {
  fs::remove_all(Host("c/VOK"));
  fs::create_directories(Host("c/vok/VOK.NET/config"));
  drive_.WriteFile("C:\\vok\\VOK.NET\\config\\vok.config", kSettings);
  EXPECT_EQ(Wire(Post("/uploadxml", BatchBody("VELDOR"))), kEmptyAnswer);
  EXPECT_EQ(Names("d/Pedidos/VELDOR"), std::vector<std::string>{std::string(kKey) + "2.dwl"});
}

TEST_F(LetterCaseTest, SettingsThatCannotBeReadFailTheRequest) {
  EXPECT_EQ(Wire(Post("/uploadxml", BatchBody("VELDOR"))), kEmptyAnswer);
  // A folder where the settings file should be: it exists but cannot be read.
  fs::remove(Host("c/VOK/VOK.Net/Config/VOK.Config"));
  fs::create_directory(Host("c/VOK/VOK.Net/Config/VOK.Config"));

  EXPECT_EQ(Wire(Post("/uploadxml", BatchBody("LOJA2"))),
            ErrorAnswer("/uploadxml", "I/O error 5"));
  EXPECT_EQ(Wire(Post("/xmlverify", BatchBody("VELDOR", false))), TextAnswer("Erro"));
  EXPECT_EQ(Names("d/Pedidos/VELDOR"), std::vector<std::string>{std::string(kKey) + "2.dwl"});
  EXPECT_EQ(Wire(Post("/listaarquivos", Form({{"loja", "VELDOR"}, {"filtro", "*.*"}}))),
            ErrorAnswer("/listaarquivos", "I/O error 5"));
  EXPECT_EQ(Wire(Post("/lerxml", Form({{"arq", "D:\\Pedidos\\VELDOR\\x.xml"}}))),
            ErrorAnswer("/lerxml", "I/O error 5"));
  EXPECT_EQ(Wire(Post("/imagens", Form({{"data", "01/01/2000"}}))), TextAnswer("I/O error 5"));
  // Nothing was written anywhere, the default store folder C:\VELDOR included.
  EXPECT_EQ(Names("c"), std::vector<std::string>{"VOK"});
  EXPECT_EQ(Names("d"), std::vector<std::string>{"Pedidos"});
  EXPECT_EQ(Names("d/Pedidos"), std::vector<std::string>{"VELDOR"});
}

}  // namespace
}  // namespace vok

namespace vok {
namespace {

// A store sub-folder holding TM1.xml, which a swapper replaces for a link to
// a folder outside holding a TM1.xml of its own, and back, again and again.
class CheckedFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drive.WriteSettings("[VOK.Mobile.VELDOR]\r\nPathXML=D:\\Pedidos\r\n");
    drive.WriteFile("D:\\Fora\\TM1.xml", "outside");
    drive.WriteFile("D:\\Pedidos\\VELDOR\\sub\\TM1.xml", "inside");
  }
  vok_test::FolderSwapper Swapper() const {
    return vok_test::FolderSwapper(drive.Host("D:\\Pedidos\\VELDOR\\sub"), drive.Host("D:\\Fora"));
  }

  vok_test::TempDrive drive;
};

// Marks run while the folder is swapped: the rename happens in the folder
// that was checked, so the file outside is never renamed.
TEST_F(CheckedFolderTest, MarkNeverRenamesThroughAFolderSwappedAfterTheCheck) {
  {
    vok_test::FolderSwapper swapper = Swapper();
    for (int i = 0; i < 20000; ++i) {
      const char* path = i % 2 == 0 ? "D:\\Pedidos\\VELDOR\\sub\\TM1.xml" : "D:\\Pedidos\\VELDOR\\sub\\TF1.xml";
      Post("/importarxml", Form({{"arquivoxml", path}}));
    }
  }
  EXPECT_EQ(drive.ReadFile("D:\\Fora\\TM1.xml"), "outside");
  EXPECT_EQ(drive.ReadFile("D:\\Fora\\TF1.xml"), "<absent>");
}

// The same race for reading: what was opened is judged again, so the file
// outside is never served, whatever the moment of the swap.
TEST_F(CheckedFolderTest, ReadNeverServesAFileThroughAFolderSwappedAfterTheCheck) {
  int served = 0, leaks = 0;
  {
    vok_test::FolderSwapper swapper = Swapper();
    for (int i = 0; i < 20000; ++i) {
      const std::string wire = Wire(Post("/lerxml", Form({{"arq", "D:\\Pedidos\\VELDOR\\sub\\TM1.xml"}})));
      if (wire.find("outside") != std::string::npos) ++leaks;
      if (wire.ends_with("\r\n\r\ninside\r\n")) ++served;
    }
  }
  EXPECT_EQ(leaks, 0);
  // The swap left the folder in place often enough for reads to pass: the
  // race was run, not only refused.
  EXPECT_GT(served, 0);
}

}  // namespace
}  // namespace vok

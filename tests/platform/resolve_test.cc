#include "platform/resolve.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/fs.h"
#include "platform/win_error.h"
#include "tests/support/fake_ecb.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drive_.WriteFile("D:\\Pedidos\\VELDOR\\TM1.xml", "batch");
    fs::create_directories(Host("d/Pedidos/a\xC3\xA7o"));  // "aço" on disk, UTF-8
    fs::create_directories(Host("d/Pedidos/Dup"));
    fs::create_directories(Host("d/Pedidos/DUP"));
    fs::create_directories(Host("d/Fora"));
    fs::create_directory_symlink(Host("d/Fora"), Host("d/Pedidos/elo"));
    drive_.WriteFile("D:\\Fora\\Sub\\f.txt", "");
    fs::create_directories(Host("unc/server/share"));
  }

  fs::path Host(const std::string& relative) const { return drive_.root() / relative; }

  // The host path relative to the drive root.
  std::string Relative(const std::string& host) const {
    return fs::path(host).lexically_relative(drive_.root()).string();
  }

  std::vector<std::string> Names(const std::string& relative) const {
    return drive_.HostNames(relative);
  }

  vok_test::TempDrive drive_;
};

TEST_F(ResolveTest, FindsEveryExistingComponentWhateverItsCase) {
  struct Case {
    std::string_view win;
    std::string host;  // relative to the drive root
    size_t missing;
    bool drive_exists;
    bool case_variant_link;
  } cases[] = {
      {"D:\\Pedidos\\VELDOR\\TM1.xml", "d/Pedidos/VELDOR/TM1.xml", 0, true, false},
      {"d:\\PEDIDOS\\veldor\\tm1.XML", "d/Pedidos/VELDOR/TM1.xml", 0, true, false},
      {"D:/pedidos/Veldor/../VELDOR/Tm1.xml", "d/Pedidos/VELDOR/TM1.xml", 0, true, false},
      // Every Windows-1252 letter: "AÇO" finds "aço".
      {"D:\\Pedidos\\A\xC7O", "d/Pedidos/a\xC3\xA7o", 0, true, false},
      // Exact first; otherwise the first of the folder's name order.
      {"D:\\Pedidos\\Dup", "d/Pedidos/Dup", 0, true, false},
      {"D:\\Pedidos\\DUP", "d/Pedidos/DUP", 0, true, false},
      {"D:\\Pedidos\\dUp", "d/Pedidos/DUP", 0, true, false},
      // Missing components stay as written, below what was found.
      {"D:\\PEDIDOS\\Nova\\x.dwl", "d/Pedidos/Nova/x.dwl", 2, true, false},
      {"D:\\Pedidos\\VELDOR\\TM1.xml\\below", "d/Pedidos/VELDOR/TM1.xml/below", 1, true, false},
      // A link is found as the link it is; one found in another case is marked.
      {"D:\\Pedidos\\elo", "d/Pedidos/elo", 0, true, false},
      {"D:\\Pedidos\\ELO", "d/Pedidos/elo", 0, true, true},
      // Below a link the walk goes on in the folder it leads to.
      {"D:\\PEDIDOS\\elo\\SUB\\F.TXT", "d/Pedidos/elo/Sub/f.txt", 0, true, false},
      {"D:\\PEDIDOS\\ELO\\sub\\nova.dwl", "d/Pedidos/elo/Sub/nova.dwl", 1, true, true},
      // Drives and shares are found, never invented.
      {"Q:\\Pedidos", "q/Pedidos", 1, false, false},
      {"\\\\SERVER\\Share\\x", "unc/server/share/x", 1, true, false},
      {"\\\\server\\outro\\x", "unc/server/outro/x", 2, false, false},
      {"\\\\nobody\\share", "unc/nobody/share", 2, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.win);
    // A call that found the exact path missing resolves it the same way
    // without the whole-path lookup.
    for (const bool after_miss : {false, true}) {
      SCOPED_TRACE(after_miss ? "after a miss" : "");
      const ResolvedPath r = after_miss ? ResolveMissingPath(c.win) : ResolvePath(c.win);
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(Relative(r.path), c.host);
      EXPECT_EQ(r.missing, c.missing);
      EXPECT_EQ(r.drive_exists, c.drive_exists);
      EXPECT_EQ(r.case_variant_link, c.case_variant_link);
    }
  }
  EXPECT_EQ(ResolvePath("D:\\a|b").win_error, kErrorInvalidName);
}

TEST_F(ResolveTest, NamesDifferingOnlyInCaseNeverMakeASecondEntry) {
  // Folders: the first creation names the folder, later ones find it.
  ASSERT_TRUE(ForceDirectories("D:\\pedidos\\loja"));
  ASSERT_TRUE(ForceDirectories("D:\\PEDIDOS\\LOJA\\Sub"));
  EXPECT_EQ(Names("d"), (std::vector<std::string>{"Fora", "Pedidos"}));
  EXPECT_EQ(Names("d/Pedidos/loja"), std::vector<std::string>{"Sub"});

  // Files: a replacing write of a case variant replaces the file, keeping its name.
  WriteFileReplacing("D:\\Pedidos\\loja\\A.dwl", "one");
  WriteFileReplacing("D:\\PEDIDOS\\LOJA\\a.DWL", "two");
  EXPECT_EQ(Names("d/Pedidos/loja"), (std::vector<std::string>{"A.dwl", "Sub"}));
  EXPECT_EQ(drive_.ReadFile("D:\\Pedidos\\loja\\A.dwl"), "two");

  // Renames: a target that exists in another case exists.
  WriteFileReplacing("D:\\Pedidos\\loja\\b.xml", "b");
  EXPECT_EQ(RenameNoReplace("D:\\pedidos\\LOJA\\a.dwl", "D:\\Pedidos\\loja\\B.XML"),
            kErrorAlreadyExists);
  EXPECT_EQ(RenameNoReplace("D:\\pedidos\\LOJA\\a.dwl", "D:\\Pedidos\\loja\\C.xml"), 0);
  EXPECT_EQ(Names("d/Pedidos/loja"), (std::vector<std::string>{"C.xml", "Sub", "b.xml"}));
  // The name renamed away is no longer offered.
  WriteFileReplacing("D:\\Pedidos\\loja\\a.DWL", "three");
  EXPECT_EQ(Names("d/Pedidos/loja"), (std::vector<std::string>{"C.xml", "Sub", "a.DWL", "b.xml"}));
}

TEST_F(ResolveTest, MissingDriveOrShareIsNotCreated) {
  for (std::string_view win : {"Q:\\Pedidos\\VELDOR", "\\\\server\\outro\\Pedidos",
                               "\\\\nobody\\share\\Pedidos"}) {
    EXPECT_FALSE(ForceDirectories(win)) << win;
    EXPECT_THROW(WriteFileReplacing(std::string(win) + "\\x.dwl", "x"), FileCreateError) << win;
  }
  EXPECT_EQ(Names(""), (std::vector<std::string>{"c", "d", "unc"}));
  EXPECT_EQ(Names("unc"), std::vector<std::string>{"server"});
  EXPECT_EQ(Names("unc/server"), std::vector<std::string>{"share"});
  // Below an existing share, folders are made.
  EXPECT_TRUE(ForceDirectories("\\\\Server\\SHARE\\Pedidos\\VELDOR"));
  EXPECT_EQ(Names("unc/server/share"), std::vector<std::string>{"Pedidos"});
}

TEST_F(ResolveTest, NameMadeByAnotherProgramIsFoundAtTheNextLookup) {
  EXPECT_EQ(ResolvePath("D:\\Pedidos\\NOVA").missing, 1u);  // reads the folder's names
  // Past the file system's clock step, so the folder's time moves.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  fs::create_directory(Host("d/Pedidos/nova"));
  EXPECT_EQ(Relative(ResolvePath("D:\\Pedidos\\NOVA").path), "d/Pedidos/nova");
  ASSERT_TRUE(ForceDirectories("D:\\Pedidos\\NOVA"));
  EXPECT_FALSE(fs::exists(Host("d/Pedidos/NOVA")));
}

TEST_F(ResolveTest, ConcurrentCreationsOfCaseVariantsMakeOneEntry) {
  // Each round, eight threads make the same new folder and file, each in a
  // letter case of its own.
  std::atomic<int> failed_folders{0};
  for (int round = 0; round < 20; ++round) {
    const std::string folder = "D:\\Pedidos\\R" + std::to_string(round);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        std::string name = folder + "\\lote.dwl";
        for (size_t i = 0; i < name.size(); ++i) {
          if (((t >> (i % 3)) & 1) != 0) name[i] = static_cast<char>(std::toupper(name[i]));
        }
        if (!ForceDirectories(name.substr(0, name.rfind('\\')))) {
          failed_folders.fetch_add(1);
          return;
        }
        try {
          WriteFileReplacing(name, "x");
        } catch (const FileCreateError&) {
          // Two replacements of one file at once: one of them may meet the other.
        }
      });
    }
    for (auto& thread : threads) thread.join();
    std::vector<std::string> folders;
    for (const auto& e : fs::directory_iterator(Host("d/Pedidos"))) {
      const std::string n = e.path().filename().string();
      if (n.size() > 1 && (n[0] == 'R' || n[0] == 'r') && n.substr(1) == std::to_string(round)) {
        folders.push_back(n);
      }
    }
    EXPECT_EQ(failed_folders.load(), 0) << round;
    ASSERT_EQ(folders.size(), 1u) << round;
    EXPECT_EQ(Names("d/Pedidos/" + folders[0]).size(), 1u) << round;
  }
}

}  // namespace
}  // namespace platform

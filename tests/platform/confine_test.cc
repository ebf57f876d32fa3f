/*
 * Checks two ways of asking whether something lies in a store folder: by path, and by a descriptor
 * that is already open. Both are asked against the same pair of stores on a temporary drive, which
 * holds ordinary files, a sibling folder whose name extends a store's, and two symbolic links
 * crossing the store's edge in opposite directions. Paths are written in Windows form, and a test
 * turns them into host paths where it touches the file system itself.
 */
#include "platform/confine.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fake_ecb.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class ConfineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drive_.WriteFile("D:\\S\\A\\f.xml", "");
    drive_.WriteFile("D:\\S\\AB\\g.xml", "");
    drive_.WriteFile("D:\\Out\\h.xml", "");
    fs::create_symlink(drive_.Host("D:\\Out"), drive_.Host("D:\\S\\A\\up"));
    fs::create_symlink(drive_.Host("D:\\S\\A"), drive_.Host("D:\\Alias"));
  }

  vok_test::TempDrive drive_;
  const std::vector<std::string> stores_ = {"D:\\S\\A", "E:\\NotYet"};
};

TEST_F(ConfineTest, JudgesWhereThePathLeads) {
  struct Case {
    const char* path;
    // Decides only the case where the path is the store folder: D:\S\A is refused with false and
    // accepted with true.
    bool folder_itself;
    bool inside;
  };
  const Case cases[] = {
      {"D:\\S\\A\\f.xml", false, true},
      {"d:/S/A/f.xml", false, true},
      {"D:\\S\\A\\missing\\x.xml", false, true},  // judged by its existing ancestor
      {"E:\\NotYet\\x.xml", false, true},         // a store folder not created yet
      {"D:\\Alias\\f.xml", false, true},          // a link elsewhere into the store
      {"D:\\S\\A", false, false},
      {"D:\\S\\A", true, true},
      {"D:\\S\\A\\", true, true},
      {"D:\\S\\AB\\g.xml", false, false},         // a name prefix is not a parent
      {"D:\\S\\A\\..\\AB\\g.xml", false, false},
      {"D:\\S\\A\\up\\h.xml", false, false},      // a link inside leading out
      {"D:\\Out\\h.xml", false, false},
      {"", false, false},
      {"D:\\S\\A\\bad|name", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsInsideFolders(c.path, stores_, c.folder_itself), c.inside) << c.path;
  }
  EXPECT_FALSE(IsInsideFolders("D:\\S\\A\\f.xml", {}));
}

TEST_F(ConfineTest, JudgesWhatWasOpened) {
  struct Case {
    const char* path;
    bool inside;
  };
  const Case cases[] = {
      {"D:\\S\\A\\f.xml", true},
      {"D:\\S\\A\\up\\h.xml", false},
      {"D:\\S\\AB\\g.xml", false},
  };
  for (const Case& c : cases) {
    const int fd = open(drive_.Host(c.path).c_str(), O_RDONLY);
    // A failed open would hand -1 to the check, and a "not inside" answer would then prove
    // nothing.
    ASSERT_GE(fd, 0) << c.path;
    EXPECT_EQ(IsOpenFileInside(fd, stores_), c.inside) << c.path;
    close(fd);
  }

  // A file deleted while open no longer resolves.
  const int fd = open(drive_.Host("D:\\S\\A\\f.xml").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  fs::remove(drive_.Host("D:\\S\\A\\f.xml"));
  EXPECT_FALSE(IsOpenFileInside(fd, stores_));
  close(fd);
}

}  // namespace
}  // namespace platform

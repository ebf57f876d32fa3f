/*
 * Checks mask matching, text replacement, folder search and file dating against tables of inputs
 * and expected results. The mask and replacement tests work on plain strings. The others plant
 * real files under a temporary drive and hand the code Windows paths, while Host() gives the
 * matching host path wherever a link, a FIFO, a permission or a non-Windows name has to be made
 * directly. Searches go through ListFilesText when the order and text of the result matter, and
 * through CollectFiles when the caller's list or the error code does.
 */
#include "util/utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "platform/regional.h"
#include "tests/support/fake_ecb.h"
#include "tests/support/fs_paths.h"

namespace vok {
namespace {

namespace fs = std::filesystem;

// ---- Masks ----

TEST(MatchesMaskTest, WindowsWildcards) {
  struct Case {
    const char* name;
    const char* mask;
    bool matches;
  };
  const Case cases[] = {
      {"a.xml", "*.xml", true},
      {"A.XML", "*.xml", true},
      {"a.xmlx", "*.xml", false},
      {"a.tar.gz", "*.gz", true},
      {"TM0001.xml", "tm*", true},
      {"abc", "a?c", true},
      {"ac", "a?c", false},
      {"abbc", "a?c", false},
      {"aaab", "*ab", true},
      {"mississippi", "m*iss*ppi", true},
      {"abcd", "a*d?", false},
      // "*.*" takes every name, also one without a dot; "x.*" takes "x".
      {"readme", "*.*", true},
      {"a.b.c", "*.*", true},
      {"abc", "abc.*", true},
      {"abcd", "abc.*", false},
      // A mask ending in "." asks for names without a dot.
      {"readme", "*.", true},
      {"a.b", "*.", false},
      {"abc", "abc.", true},
      // Windows-1252 letters fold too; the division and multiplication signs do not.
      {"\xE9t\xE9.xml", "\xC9T\xC9.XML", true},
      {"\x9Ar.png", "\x8AR.PNG", true},
      {"\xF7", "\xD7", false},
      // A run of "*" is one "*".
      {"abc", "a***c", true},
      {"abc", "abc.**", true},
      {"a.b", "**.", false},
      {"ab", "***?***?***", true},
      {"a", "***?***?***", false},
      // An empty mask matches nothing.
      {"a.xml", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchesMask(c.name, c.mask), c.matches) << c.name << " / " << c.mask;
  }
}

// The length limit is on the mask, not on the name: a run of "*" at the limit still matches this
// 300-letter name, and one more "*" turns the answer to false. The third mask is within the limit
// but fails for another reason, since each "?" takes exactly one letter and the mask runs out
// before the name does.
TEST(MatchesMaskTest, MaskLongerThanAPathMatchesNothing) {
  const std::string name(300, 'a');
  struct Case {
    std::string mask;
    bool matches;
  } cases[] = {
      {std::string(vok::kMaxMaskLength, '*'), true},
      {std::string(vok::kMaxMaskLength + 1, '*'), false},
      {"a" + std::string(vok::kMaxMaskLength - 1, '?'), false},  // 259 of the 300 letters
      {std::string(16 * 1024 * 1024, '*'), false},
  };
  for (const Case& c : cases) {
    // Prints the mask's length instead of its text, because one of the masks is 16 MiB long.
    EXPECT_EQ(MatchesMask(name, c.mask), c.matches) << c.mask.size();
  }
}

// ---- Text replacement ----

TEST(ReplaceAllTest, Cases) {
  struct Case {
    const char* text;
    const char* search;
    const char* replacement;
    const char* expected;
  };
  // In "TTFF" the one "TF" starts at index 1; after "TM" is put there the scan goes on at the last
  // "F", giving T + TM + F. An empty search text counts as found nowhere, so the text comes back
  // unchanged.
  const Case cases[] = {
      {"XTFTF.xml", "TF", "TM", "XTMTM.xml"},
      {"TTFF", "TF", "TM", "TTMF"},      // continues after each replacement
      {"TTT", "TT", "x", "xT"},          // left to right, no overlap
      {"aa", "a", "aa", "aaaa"},         // the replacement is not scanned again
      {"tf0001.xml", "TF", "TM", "tf0001.xml"},  // case significant
      {"abc", "", "x", "abc"},
      {"", "a", "b", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReplaceAll(c.text, c.search, c.replacement), c.expected) << c.text;
  }
}

// ---- Folder search ----

class CollectFilesTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so files planted by one test do not turn
  // up in another's listing.
  vok_test::TempDrive drive_;
};

// Within a folder the sub-folders are finished before its own files, at each level: L enters R,
// then s, which first enters t, and b.xml comes last. The mask is applied to files and not to
// folders, since "s" does not match "*.xml" and is still entered.
TEST_F(CollectFilesTest, SubFoldersFirstThenNameOrderWithoutCase) {
  drive_.WriteFile("D:\\L\\b.xml", "");
  drive_.WriteFile("D:\\L\\A.xml", "");
  drive_.WriteFile("D:\\L\\s\\c.xml", "");
  drive_.WriteFile("D:\\L\\s\\t\\d.xml", "");
  drive_.WriteFile("D:\\L\\s\\c.dwl", "");
  drive_.WriteFile("D:\\L\\R\\e.xml", "");
  EXPECT_EQ(ListFilesText("D:\\L", "*.xml"),
            "D:\\L\\R\\e.xml\r\n"
            "D:\\L\\s\\t\\d.xml\r\n"
            "D:\\L\\s\\c.xml\r\n"
            "D:\\L\\A.xml\r\n"
            "D:\\L\\b.xml\r\n");
}

// All the names here would pass "*.*", so the mask is not what drops them. c.xml has a plain name
// and is missing because its folder is hidden, which shows that hidden folders are not entered.
TEST_F(CollectFilesTest, HiddenAndNonRegularEntriesAreLeftOut) {
  drive_.WriteFile("D:\\L\\a.xml", "");
  drive_.WriteFile("D:\\L\\.h.xml", "");
  drive_.WriteFile("D:\\L\\.git\\c.xml", "");
  // Asserted, because without the FIFO the listing below would look right and prove nothing.
  ASSERT_EQ(mkfifo(drive_.Host("D:\\L\\f.xml").c_str(), 0600), 0);
  EXPECT_EQ(ListFilesText("D:\\L", "*.*"), "D:\\L\\a.xml\r\n");
}

TEST_F(CollectFilesTest, LinkedFolderIsNotDescendedLinkedFileIsListed) {
  drive_.WriteFile("D:\\L\\a.xml", "");
  drive_.WriteFile("D:\\Other\\o.xml", "");
  fs::create_directory_symlink(drive_.Host("D:\\Other"), drive_.Host("D:\\L\\lnk"));
  // This link leads back to the folder being searched, so following it would give L\loop\a.xml,
  // L\loop\loop\a.xml and so on.
  fs::create_directory_symlink(drive_.Host("D:\\L"), drive_.Host("D:\\L\\loop"));
  fs::create_symlink(drive_.Host("D:\\Other\\o.xml"), drive_.Host("D:\\L\\z.xml"));
  EXPECT_EQ(ListFilesText("D:\\L", "*.xml"), "D:\\L\\a.xml\r\nD:\\L\\z.xml\r\n");
}

TEST_F(CollectFilesTest, FolderIsUsedAsPassed) {
  drive_.WriteFile("D:\\Img\\a.png", "");
  // The result is the folder text, a "\" and the file name joined as they are: a trailing
  // separator is doubled, and the case and slashes of the caller stay.
  EXPECT_EQ(ListFilesText("D:\\Img\\", "*.png"), "D:\\Img\\\\a.png\r\n");
  EXPECT_EQ(ListFilesText("d:/Img", "*.png"), "d:/Img\\a.png\r\n");
}

TEST_F(CollectFilesTest, NoMatchOrEmptyMaskGivesEmptyText) {
  drive_.WriteFile("D:\\L\\s\\a.xml", "");
  EXPECT_EQ(ListFilesText("D:\\L", "*.png"), "");
  EXPECT_EQ(ListFilesText("D:\\L", ""), "");
}

TEST_F(CollectFilesTest, FailureLeavesListUnchanged) {
  struct Case {
    const char* folder;
    int code;
  };
  const Case cases[] = {{"D:\\Missing", 3}, {"", 3}};
  drive_.WriteFile("D:\\L\\a.xml", "");
  for (const Case& c : cases) {
    std::vector<std::string> list = {"kept"};
    try {
      CollectFiles(c.folder, "*.*", list);
      // ADD_FAILURE records the failure and lets the test run on, so the list is still checked
      // below.
      ADD_FAILURE() << "no error for " << c.folder;
    } catch (const platform::IoError& e) {
      EXPECT_EQ(e.code(), c.code) << c.folder;
      EXPECT_EQ(std::string(e.what()), "I/O error " + std::to_string(c.code)) << c.folder;
    }
    EXPECT_EQ(list, std::vector<std::string>{"kept"}) << c.folder;
  }
}

TEST_F(CollectFilesTest, AppendsToTheListAndTakesBackAPartialSearch) {
  drive_.WriteFile("D:\\L\\A\\x.xml", "");
  drive_.WriteFile("D:\\L\\b.xml", "");
  std::vector<std::string> list = {"kept"};
  CollectFiles("D:\\L", "*.xml", list);
  EXPECT_EQ(list, (std::vector<std::string>{"kept", "D:\\L\\A\\x.xml", "D:\\L\\b.xml"}));

  // A sub-folder after "A" whose name is no Windows name fails the search
  // once "A" has already given its file.
  fs::create_directory(drive_.Host("D:\\L") / "b*c");
  // The same list is used again with one old entry, to tell taking back this search's files from
  // clearing the whole list.
  list = {"kept"};
  try {
    CollectFiles("D:\\L", "*.xml", list);
    ADD_FAILURE() << "no error";
  } catch (const platform::IoError& e) {
    EXPECT_EQ(e.code(), 123);
  }
  EXPECT_EQ(list, std::vector<std::string>{"kept"});
  // The text form passes the error on and does not return the part already found.
  EXPECT_THROW(ListFilesText("D:\\L", "*.xml"), platform::IoError);
}

TEST_F(CollectFilesTest, UnreadableSubFolderFailsTheWholeSearch) {
  // Root may read a folder whatever its mode bits say, so the expected error would not occur.
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  drive_.WriteFile("D:\\L\\a.xml", "");
  drive_.WriteFile("D:\\L\\s\\b.xml", "");
  fs::permissions(drive_.Host("D:\\L\\s"), fs::perms::none);
  std::vector<std::string> list;
  try {
    CollectFiles("D:\\L", "*.xml", list);
    ADD_FAILURE() << "no error";
  } catch (const platform::IoError& e) {
    EXPECT_EQ(e.code(), 5);
  }
  EXPECT_TRUE(list.empty());
  // Gives the rights back so that the folder can be emptied when the drive is cleaned up. The
  // checks above use EXPECT, which does not leave the test early, so this line is still reached
  // when one fails.
  fs::permissions(drive_.Host("D:\\L\\s"), fs::perms::owner_all);
}

// ---- File dates ----

TEST(GetFileDateTest, TruncatesToTwoSecondsInLocalTime) {
  vok_test::TempDrive drive;
  drive.WriteFile("D:\\f.png", "x");
  std::tm local{};
  // tm_year counts from 1900 and tm_mon from 0, so month 4 is May, as in the expected date below.
  local.tm_year = 2024 - 1900;
  local.tm_mon = 4;
  local.tm_mday = 10;
  local.tm_hour = 10;
  local.tm_min = 0;
  local.tm_sec = 1;
  // A negative value lets mktime work out whether daylight saving time applies on that day.
  local.tm_isdst = -1;
  // Access time first, modification time second, both 10:00:01.5. Truncating to two seconds gives
  // 10:00:00, while rounding to the nearest even second would give 10:00:02.
  const timespec times[2] = {{mktime(&local), 500000000}, {mktime(&local), 500000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, drive.Host("D:\\f.png").c_str(), times, 0), 0);
  // Dates are counted in days, so 1e-9 is less than a tenth of a millisecond and a step of two
  // seconds would be noticed.
  EXPECT_NEAR(GetFileDate("D:\\f.png"), platform::EncodeDateTime(2024, 5, 10, 10, 0, 0), 1e-9);
}

// A name listed with "?" for a letter Windows-1252 lacks is a pattern: the
// first entry of its folder, in the folder's order, that it matches decides.
TEST(GetFileDateTest, NameWithWildcardsTakesTheFirstMatchOfItsFolder) {
  vok_test::TempDrive drive;
  const fs::path img = drive.Host("D:\\img");
  fs::create_directories(img / "c\xC4\x81.png");  // a folder "c" U+0101 ".png"
  // Names are given as UTF-8 host names, since the Windows path text cannot spell them. A failed
  // ASSERT in here leaves the lambda and not the test, so later files are still made.
  auto make = [&](const std::string& utf8_name, int year) {
    std::ofstream(img / utf8_name) << "x";
    ASSERT_TRUE(vok_test::WrittenIn(img / utf8_name, year)) << utf8_name;
  };
  make("foto\xC4\x81.png", 2020);       // U+0101
  make("b\xC4\x82.png", 2018);          // U+0102: sorts after U+0101 by its host name
  make("b\xC4\x81.png", 2019);
  make("\xE4\xB8\xAD\xF0\x9F\x98\x80.png", 2017);  // U+4E2D and U+1F600: "??.png"
  make("a.png", 2016);
  // Taken once before the lookups; the one-minute tolerance below covers the time that passes
  // until each of them runs.
  const double now = platform::Now();
  struct Case {
    const char* path;
    double date;
  } cases[] = {
      {"D:\\img\\foto?.png", platform::EncodeDateTime(2020, 1, 1, 10, 0, 0)},
      {"d:\\IMG\\FOTO?.PNG", platform::EncodeDateTime(2020, 1, 1, 10, 0, 0)},
      {"D:\\img\\\\foto?.png", platform::EncodeDateTime(2020, 1, 1, 10, 0, 0)},  // doubled separator
      {"D:\\img\\b?.png", platform::EncodeDateTime(2019, 1, 1, 10, 0, 0)},  // both match: the first decides
      {"D:\\img\\??.png", platform::EncodeDateTime(2017, 1, 1, 10, 0, 0)},
      {"D:\\img\\?.png", platform::EncodeDateTime(2016, 1, 1, 10, 0, 0)},
      {"D:\\img\\*.png", platform::EncodeDateTime(2017, 1, 1, 10, 0, 0)},  // "??.png" sorts first
      {"D:\\img\\c?.png", now},       // the first match is a folder
      {"D:\\img\\x?.png", now},       // no match
      {"D:\\im?\\a.png", now},        // wildcards name files only
      {"D:\\nothing\\a?.png", now},
  };
  const double one_minute = 1.0 / (24 * 60);
  for (const Case& c : cases) {
    EXPECT_NEAR(GetFileDate(c.path), c.date, one_minute) << c.path;
  }
}

TEST(GetFileDateTest, MissingPathOrFolderGivesNow) {
  vok_test::TempDrive drive;
  drive.WriteFile("D:\\dir\\f.png", "x");
  const double one_minute = 1.0 / (24 * 60);
  // A missing file, an existing folder and an empty path are treated alike: the current time is
  // returned and no error is raised.
  for (const char* path : {"D:\\nothing.png", "D:\\dir", ""}) {
    EXPECT_NEAR(GetFileDate(path), platform::Now(), one_minute) << path;
  }
}

}  // namespace
}  // namespace vok

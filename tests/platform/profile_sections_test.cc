/*
 * Checks the listing of a settings file's sections, each paired with the value of one key. Files
 * are written to a temporary drive and read back by host path, with a prefix that selects the
 * sections. The tests cover repeated names, byte order marks and broken headers, and the last one
 * compares the listing with single lookups in the same text.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/profile.h"
#include "tests/support/fake_ecb.h"
#include "tests/support/utf16.h"

namespace platform {
namespace {

using Sections = std::vector<std::pair<std::string, std::string>>;

TEST(ReadProfileSectionsTest, ListsSectionsByPrefixOnceEach) {
  vok_test::TempDrive drive;
  drive.WriteFile("C:\\s.ini",
                  "; comment\r\n"
                  "[VOK.Mobile.A]\r\n"
                  "PathXML = D:\\Pedidos\r\n"
                  "[VOK.FrameWork]\r\n"
                  "PathXML=D:\\Not\r\n"
                  "  [ vok.mobile.b ]  \r\n"
                  "Other=1\r\n"
                  "[VOK.Mobile.A]\r\n"
                  "PathXML=D:\\Second\r\n"
                  "[VOK.MobileX]\r\n"
                  "PathXML=D:\\X\r\n");
  const std::string host = drive.Host("C:\\s.ini").string();
  // The prefix is compared without regard to case, yet each name is returned as the file spells
  // it, without the spaces inside the brackets. "VOK.MobileX" lacks the final dot and is left out.
  // The repeated header adds no second entry, and its D:\Second does not replace D:\Pedidos.
  EXPECT_EQ(ReadProfileSections(host, "VOK.Mobile.", "PathXML"),
            (Sections{{"VOK.Mobile.A", "D:\\Pedidos"}, {"vok.mobile.b", ""}}));
  // An empty prefix selects every section, in file order, and a section without the key is still
  // listed with an empty value.
  EXPECT_EQ(ReadProfileSections(host, "", "Other"),
            (Sections{{"VOK.Mobile.A", ""}, {"VOK.FrameWork", ""}, {"vok.mobile.b", "1"},
                      {"VOK.MobileX", ""}}));
  // A file that does not exist gives an empty list, not an error.
  EXPECT_TRUE(ReadProfileSections(drive.Host("C:\\absent.ini").string(), "", "k").empty());
}

TEST(ReadProfileSectionsTest, FirstSectionAfterAByteOrderMarkIsListed) {
  // The byte C7 is a Windows-1252 letter. In the first file it follows a UTF-8 mark but is not
  // valid UTF-8, and it must still come back unchanged; both UTF-16 files must yield the same
  // byte.
  const std::string text = "[VOK.Mobile.A]\r\nPathXML=D:\\A\r\n[vok.mobile.\xC7]\r\nPathXML=D:\\B\r\n";
  const std::pair<const char*, std::string> files[] = {
      {"UTF-8", "\xEF\xBB\xBF" + text},
      {"UTF-16LE", vok_test::Utf16(text, false)},
      {"UTF-16BE", vok_test::Utf16(text, true)},
  };
  for (const auto& [name, file] : files) {
    vok_test::TempDrive drive;
    drive.WriteFile("C:\\s.ini", file);
    EXPECT_EQ(ReadProfileSections(drive.Host("C:\\s.ini").string(), "VOK.MOBILE.", "PathXML"),
              (Sections{{"VOK.Mobile.A", "D:\\A"}, {"vok.mobile.\xC7", "D:\\B"}}))
        << name;
  }
}

// The value comes from the first section of a name, up to the next header,
// as for a single read; a header without its bracket ends nothing.
TEST(ReadProfileSectionsTest, KeyCountsInTheFirstSectionOfItsNameOnly) {
  vok_test::TempDrive drive;
  const std::string text =
      "[VOK.Mobile.A]\r\nOther=1\r\n[VOK.Mobile.B]\r\nPathXML=D:\\B\r\n"
      "[vok.mobile.a]\r\nPathXML=D:\\Late\r\n"
      "[VOK.Mobile.C]\r\n[not a header\r\nPathXML=D:\\C\r\nPathXML=D:\\Second\r\n"
      "[VOK.Mobile.D]\r\n;PathXML=D:\\Comment\r\n";
  drive.WriteFile("C:\\s.ini", text);
  // The first A section has no PathXML, so its value stays empty even though a later section of
  // that name has D:\Late. "[not a header" has no closing bracket, so D:\C still belongs to
  // section C, where it wins over D:\Second. In D the key is commented out.
  const Sections sections = ReadProfileSections(drive.Host("C:\\s.ini").string(), "VOK.Mobile.", "PathXML");
  EXPECT_EQ(sections, (Sections{{"VOK.Mobile.A", ""}, {"VOK.Mobile.B", "D:\\B"},
                                {"VOK.Mobile.C", "D:\\C"}, {"VOK.Mobile.D", ""}}));
  // Each listed value must equal what a single lookup finds, so a change to the rules of one
  // reader has to be made in the other too.
  for (const auto& [name, value] : sections) {
    EXPECT_EQ(value, FindProfileString(text, name, "PathXML")) << name;
  }
}

}  // namespace
}  // namespace platform

/*
 * Checks how Windows paths are turned into host paths under a configured root, and which texts may
 * serve as a single path component. Results are compared as strings, so nothing needs to exist on
 * disk. The mapping tests set the shared configuration first, because the root is read from there
 * and not passed in.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/config.h"
#include "platform/win_error.h"

namespace platform {
namespace {

class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config config;
    config.drive_root = "/r";
    SetConfig(config);
  }
  // The configuration outlives a test, so the defaults are put back to keep the "/r" root out of
  // later ones.
  void TearDown() override { SetConfig(Config()); }
};

TEST_F(PathsTest, MapsGoodPaths) {
  struct Case {
    std::string_view win;
    std::string host;
  } cases[] = {
      {"D:\\Pedidos\\VELDOR\\x.xml", "/r/d/Pedidos/VELDOR/x.xml"},
      {"d:/Pedidos/x", "/r/d/Pedidos/x"},
      {"D:", "/r/d"},
      {"D:\\", "/r/d"},
      {"D:rel\\x", "/r/d/rel/x"},
      {"\\VELDOR", "/r/c/VELDOR"},
      {"VELDOR\\a.dwl", "/r/c/VELDOR/a.dwl"},
      {"\\\\server\\share\\a\\b", "/r/unc/server/share/a/b"},
      {"//server/share", "/r/unc/server/share"},
      {"D:\\a\\\\b\\.\\c\\", "/r/d/a/b/c"},
      {"D:\\a\\b\\..\\c", "/r/d/a/c"},
      {"D:\\..\\..\\etc\\passwd", "/r/d/etc/passwd"},
      {"..\\x", "/r/c/x"},
      {"\\\\server\\share\\..\\..\\x", "/r/unc/server/share/x"},
      {"D:\\...\\a", "/r/d/.../a"},
      {"D:\\Conclu\xED" "do\\\x80", "/r/d/Conclu\xC3\xAD" "do/\xE2\x82\xAC"},
  };
  // A path without a drive lands on c, and "D:rel" is taken from the drive's root. ".." cannot
  // climb past the drive, so D:\..\..\etc\passwd stays at /r/d/etc/passwd; for a network path the
  // floor is the share. A name of three dots is an ordinary name.
  for (const Case& c : cases) {
    const HostPathResult r = MapPath(c.win);
    EXPECT_TRUE(r.ok()) << c.win;
    EXPECT_EQ(r.path, c.host) << c.win;
  }
}

TEST_F(PathsTest, RefusesBadPaths) {
  struct Case {
    std::string_view win;
    int error;
  } cases[] = {
      {"", kErrorPathNotFound},
      {std::string_view("D:\\a\0b", 6), kErrorInvalidName},
      {"D:\\a<b", kErrorInvalidName},
      {"D:\\a>b", kErrorInvalidName},
      {"D:\\a\"b", kErrorInvalidName},
      {"D:\\a|b", kErrorInvalidName},
      {"D:\\*.xml", kErrorInvalidName},
      {"D:\\a?", kErrorInvalidName},
      {"D:\\a\x01", kErrorInvalidName},
      {"D:\\a\tb", kErrorInvalidName},
      {"D:\\a:b", kErrorInvalidName},
      {"D:\\x\\C:\\y", kErrorInvalidName},
      {"1:\\x", kErrorInvalidName},
      {"\\\\server\\..\\x", kErrorInvalidName},
      {"\\\\server", kErrorBadPathName},
  };
  // A refused path comes back empty, so no partial host path can be used by mistake. A colon is
  // accepted only after a leading drive letter, which rules out both "a:b" and a second drive
  // further on. A server without a share has a code of its own.
  for (const Case& c : cases) {
    const HostPathResult r = MapPath(c.win);
    EXPECT_EQ(r.win_error, c.error) << c.win;
    EXPECT_TRUE(r.path.empty()) << c.win;
  }
}

TEST_F(PathsTest, DriveRootTrailingSlashIsNotDoubled) {
  Config config;
  config.drive_root = "/r/";
  SetConfig(config);
  EXPECT_EQ(MapPath("D:\\x").path, "/r/d/x");
}

// A configured settings path is used exactly as written, with neither the drive root nor the
// Windows mapping applied; "/etc/vok.ini" does not become a path under "/r".
TEST_F(PathsTest, SettingsPathIsMappedUnlessNamed) {
  EXPECT_EQ(SettingsHostPath(), "/r/c/VOK/VOK.Net/Config/VOK.Config");
  Config config;
  config.drive_root = "/r";
  config.settings_path = "/etc/vok.ini";
  SetConfig(config);
  EXPECT_EQ(SettingsHostPath(), "/etc/vok.ini");
}

// A store code or a batch key put into a path as one component.
TEST(SafePathPartTest, Cases) {
  struct Case {
    const char* text;
    // The flag makes a difference for ".": it is refused as a store code but accepted otherwise.
    // Two dots in a row are refused even inside a longer text such as "a..b".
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
    EXPECT_EQ(IsSafePathPart(c.text, c.store), c.safe) << c.text << " store=" << c.store;
  }
}

}  // namespace
}  // namespace platform

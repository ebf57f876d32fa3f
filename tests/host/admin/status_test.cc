// The status page's parts: the store code read from a form, today's counts,
// the scan of store folders laid out on disk, and the page and JSON made
// from them.
#include "host/admin/status_scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "host/admin/status_activity.h"
#include "host/admin/status_monitor.h"
#include "host/admin/status_page.h"
#include "host/admin/status_text.h"
#include "platform/config.h"
#include "platform/encoding.h"
#include "platform/profile.h"
#include "util/utils.h"
#include "web/batch.h"
#include "web/settings.h"

namespace host {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// The store code of a form.

TEST(StoreCodeOfFormTest, Cases) {
  struct Case {
    std::string head;
    bool whole;
    std::string code;
  } cases[] = {
      {"loja=LOJA12&tag=TM0001", true, "LOJA12"},
      {"tag=TM0001&LOJA=loja12", true, "loja12"},           // field names whatever their case
      {"loja=A&loja=B", true, "A"},                         // the first one
      {"tag=TM0001", true, "VELDOR"},                       // absent
      {"loja=+%20%09&tag=x", true, "VELDOR"},               // blanks and controls alone
      {"loja=%20X%20", true, " X "},                        // not trimmed
      {"loja=S%E3OJOS%C9", true, "S\xC3\xA3OJOS\xC3\x89"},  // Windows-1252 letters as UTF-8
      {"loja=a%26b%%c", true, "a&b%c"},
      {"lo%6Aa=X", true, "X"},                              // the entry is decoded as a whole
      {"tag=TM0001&xmldata=<pedido>", false, "(other)"},    // the window ends before any "loja"
      {"tag=1&loja=LOJ", false, "(other)"},                 // the value may go on past the window
      {"loja=LOJA12&xmldata=<ped", false, "LOJA12"},
      {"loja=" + std::string(256, 'X'), true, "(other)"},
  };
  for (const Case& c : cases) EXPECT_EQ(StoreCodeOfForm(c.head, c.whole), c.code) << c.head;
}

// ---------------------------------------------------------------------------
// Today's counts.

Clock::time_point LocalTime(int year, int month, int day, int hour) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&t));
}

TEST(StoreActivityTest, CountsUploadsConfirmationsAndErrorsPerStore) {
  StoreActivity activity;
  auto morning = LocalTime(2026, 12, 22, 9);
  activity.Answered("/uploadxml", "loja=VELDOR", true, 200, "", morning);
  activity.Answered("/UPLOADXML", "loja=veldor", true, 200, "", morning + 1min);  // one store, any case
  activity.Answered("/xmlverify", "loja=VELDOR", true, 200, "Total do Lote: ", morning + 2min);
  activity.Answered("/xmlverify", "loja=VELDOR", true, 200, "Erro", morning + 3min);
  activity.Answered("/uploadxml", "loja=LOJA12", true, 500, "<html>", morning + 4min);
  activity.Answered("/listaarquivos", "loja=LOJA12", true, 200, "D:\\", morning + 5min);  // not a batch's
  StoreActivity::Counts all;
  auto rows = activity.Today(morning + 10min, all);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].store, "VELDOR");
  EXPECT_EQ(rows[0].counts.uploads, 2u);
  EXPECT_EQ(rows[0].counts.confirmations, 1u);
  EXPECT_EQ(rows[0].counts.errors, 1u);
  EXPECT_EQ(rows[0].counts.last_upload, morning + 1min);
  EXPECT_EQ(rows[0].counts.last_confirmation, morning + 2min);
  EXPECT_EQ(rows[1].store, "LOJA12");
  EXPECT_EQ(rows[1].counts.errors, 1u);
  EXPECT_EQ(rows[1].counts.last_upload, Clock::time_point{});
  EXPECT_EQ(all.uploads, 2u);
  EXPECT_EQ(all.errors, 2u);
  EXPECT_EQ(all.last_confirmation, morning + 2min);

  // After local midnight the counts start again; the last times stay.
  auto next_day = LocalTime(2026, 12, 23, 0) + 1s;
  rows = activity.Today(next_day, all);
  EXPECT_EQ(rows[0].counts.uploads, 0u);
  EXPECT_EQ(rows[0].counts.last_upload, morning + 1min);
  activity.Answered("/uploadxml", "loja=VELDOR", true, 200, "", next_day);
  rows = activity.Today(next_day, all);
  EXPECT_EQ(rows[0].counts.uploads, 1u);
  EXPECT_EQ(rows[0].counts.errors, 0u);
}

TEST(StoreActivityTest, AccentedCodesInOtherLettersShareARow) {
  StoreActivity activity;
  auto now = Clock::now();
  activity.Answered("/uploadxml", "loja=s%E3o+jos%E9", true, 200, "", now);
  activity.Answered("/uploadxml", "loja=S%C3O+JOS%C9", true, 200, "", now);
  activity.Answered("/uploadxml", "loja=SAO+JOSE", true, 200, "", now);  // other letters, another store
  StoreActivity::Counts all;
  auto rows = activity.Today(now, all);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].store, "s\xC3\xA3o jos\xC3\xA9");
  EXPECT_EQ(rows[0].counts.uploads, 2u);
}

TEST(StoreActivityTest, StoresPastTheBoundShareOneRow) {
  StoreActivity activity;
  auto now = Clock::now();
  for (size_t i = 0; i < kMaxCountedStores + 5; ++i) {
    activity.Answered("/uploadxml", "loja=L" + std::to_string(i), true, 200, "", now);
  }
  StoreActivity::Counts all;
  auto rows = activity.Today(now, all);
  ASSERT_EQ(rows.size(), kMaxCountedStores + 1);
  EXPECT_EQ(rows.back().store, kOtherStores);
  EXPECT_EQ(rows.back().counts.uploads, 5u);
  EXPECT_EQ(all.uploads, kMaxCountedStores + 5);
}

TEST(StoreActivityTest, StoresOfTheSettingsKeepTheirRows) {
  StoreActivity activity;
  auto now = Clock::now();
  auto upload = [&](const std::string& code) { activity.Answered("/uploadxml", "loja=" + code, true, 200, "", now); };
  auto row_of = [&](const std::string& store) {
    StoreActivity::Counts all;
    for (const StoreActivity::Row& row : activity.Today(now, all)) {
      if (row.store == store) return row.counts.uploads;
    }
    return uint64_t{0};
  };
  activity.SetNamedStores({"VELDOR", "S\xC3\x83OJOS\xC3\x89", "L0"}, now);
  upload("L0");  // a named store takes no place in the bound
  for (size_t i = 0; i < kMaxCountedStores + 5; ++i) upload("X" + std::to_string(i));
  // After the bound of other codes, named ones in any letters still get rows.
  upload("veldor");
  upload("s%E3ojos%E9");
  StoreActivity::Counts all;
  auto rows = activity.Today(now, all);
  EXPECT_EQ(rows.size(), 1 + kMaxCountedStores + 1 + 2);
  EXPECT_EQ(row_of("veldor"), 1u);
  EXPECT_EQ(row_of("s\xC3\xA3ojos\xC3\xA9"), 1u);
  EXPECT_EQ(row_of(std::string(kOtherStores)), 5u);

  // A store dropped from the settings, the bound full: its counts, the
  // newest rows first, move to the other codes' row; the sum stays.
  activity.SetNamedStores({"L0", "VELDOR"}, now);
  rows = activity.Today(now, all);
  EXPECT_EQ(rows.size(), 1 + kMaxCountedStores + 1 + 1);
  EXPECT_EQ(row_of("s\xC3\xA3ojos\xC3\xA9"), 0u);
  EXPECT_EQ(row_of(std::string(kOtherStores)), 6u);
  EXPECT_EQ(all.uploads, kMaxCountedStores + 8);

  // A code of the bound that the settings come to name frees its place there.
  activity.SetNamedStores({"L0", "VELDOR", "X0"}, now);
  upload("NEW");
  EXPECT_EQ(row_of("NEW"), 1u);
  upload("NEWER");
  EXPECT_EQ(row_of("NEWER"), 0u);
  EXPECT_EQ(row_of(std::string(kOtherStores)), 7u);
}

// ---------------------------------------------------------------------------
// The scan.

class ScanTest : public testing::Test {
 protected:
  ScanTest()
      : root_(fs::path(testing::TempDir()) /
              ("vok-status-" + std::to_string(getpid()) + "-" +
               testing::UnitTest::GetInstance()->current_test_info()->name())) {
    fs::remove_all(root_);
    fs::create_directories(root_ / "c/VOK/VOK.Net/Config");
    fs::create_directories(root_ / "d");
    ConfigureStoreScan(root_.string(), Settings());
  }
  ~ScanTest() override {
    platform::SetConfig(platform::Config());
    fs::remove_all(root_);
  }

  std::string Settings() const { return (root_ / "c/VOK/VOK.Net/Config/VOK.Config").string(); }
  void WriteSettings(const std::string& bytes) const { std::ofstream(Settings(), std::ios::binary) << bytes; }
  // A batch file last written at `at`.
  void Batch(const std::string& folder, const std::string& name, Clock::time_point at) const {
    fs::create_directories(root_ / folder);
    std::ofstream(root_ / folder / name) << "<pedido/>\r\n";
    timespec times[2] = {{Clock::to_time_t(at), 0}, {Clock::to_time_t(at), 0}};
    utimensat(AT_FDCWD, (root_ / folder / name).c_str(), times, 0);
  }
  ScanResult Scan(Clock::time_point now, const ScanLimits& limits = {}) const {
    return ScanStores(now, limits);
  }

  fs::path root_;
};

TEST_F(ScanTest, CountsEachStatePerStoreAndHour) {
  // VELDOR as written; S\xC3O JOS\xC9 (Windows-1252 in the file) found as
  // "SãoJosé" in other letters; LOJA12 without a folder yet.
  WriteSettings("[VOK.Mobile.VELDOR]\r\nPathXML=D:\\Pedidos\r\n[vok.mobile.S\xC3OJOS\xC9]\r\n"
                "PathXML = d:\\PEDIDOS\\\r\n[VOK.FrameWork]\r\nPathXML=D:\\Outros\r\n"
                "[VOK.Mobile.LOJA12]\r\nPathXML=D:\\Pedidos\r\n");
  auto now = HourStart(Clock::now()) + 30min;
  Batch("d/Pedidos/VELDOR", "TM0001A.dwl", now - 3h);
  Batch("d/Pedidos/VELDOR", "TM0001B.XML", now - 3h);
  Batch("d/Pedidos/VELDOR", "TM0001C.xml", now);
  Batch("d/Pedidos/VELDOR", "TF0001D.xml", now - 30h);  // imported, before the plot
  Batch("d/Pedidos/VELDOR", "notes.txt", now);
  Batch("d/Pedidos/VELDOR/old", "TM0001E.xml", now);    // a sub-folder is not the store's
  Batch("d/Pedidos/SãoJosé", "TM0002A.xml", now - 23h);
  fs::create_directory(root_ / "d/Pedidos/VELDOR/TM0001F.xml");  // a folder, not a batch

  ScanResult scan = Scan(now);
  EXPECT_EQ(scan.error, "");
  EXPECT_EQ(scan.incomplete, "");
  ASSERT_EQ(scan.stores.size(), 3u);
  const StoreFolderScan& veldor = scan.stores[0];
  EXPECT_EQ(veldor.store, "VELDOR");
  EXPECT_EQ(veldor.folder, "D:\\Pedidos\\VELDOR");
  EXPECT_EQ(veldor.host_path, (root_ / "d/Pedidos/VELDOR").string());
  EXPECT_EQ(veldor.pending, 1u);
  EXPECT_EQ(veldor.confirmed, 2u);
  EXPECT_EQ(veldor.imported, 1u);
  Hours hours{};
  hours[20] = 2;
  hours[23] = 1;
  EXPECT_EQ(veldor.hours, hours);

  const StoreFolderScan& sao = scan.stores[1];
  EXPECT_EQ(sao.store, "S\xC3\x83OJOS\xC3\x89");
  EXPECT_EQ(sao.folder, "d:\\PEDIDOS\\\\S\xC3\x83OJOS\xC3\x89");
  EXPECT_EQ(sao.host_path, (root_ / "d/Pedidos/SãoJosé").string());
  EXPECT_EQ(sao.confirmed, 1u);
  EXPECT_EQ(sao.hours[0], 1u);

  EXPECT_EQ(scan.stores[2].store, "LOJA12");
  EXPECT_TRUE(scan.stores[2].absent);
  EXPECT_EQ(scan.stores[2].error, "");
  EXPECT_FALSE(scan.Failed());
  hours[0] = 1;
  EXPECT_EQ(scan.hours, hours);
}

TEST_F(ScanTest, ReadsUtf16SettingsAsTheExtensionDoes) {
  std::string utf16 = "\xFF\xFE";
  for (char c : std::string("[VOK.Mobile.LOJA\xC9]\r\nPathXML=D:\\P\r\n")) {
    utf16 += c;
    utf16 += '\0';
  }
  WriteSettings(utf16);
  // The page reads the settings through the extension's reader, and reads
  // UTF-16 once that reader does.
  if (platform::ReadProfileString(Settings(), "VOK.Mobile.LOJA\xC9", "PathXML").empty()) {
    GTEST_SKIP() << "the settings reader does not read UTF-16 text";
  }
  Batch("d/P/LOJA\xC3\x89", "TM1.dwl", Clock::now());
  ScanResult scan = Scan(Clock::now());
  ASSERT_EQ(scan.stores.size(), 1u);
  EXPECT_EQ(scan.stores[0].store, "LOJA\xC3\x89");
  EXPECT_EQ(scan.stores[0].pending, 1u);
}

TEST_F(ScanTest, FailuresAreNamed) {
  // No settings file.
  ScanResult scan = Scan(Clock::now());
  EXPECT_EQ(scan.error, "cannot open settings file " + Settings() + ": No such file or directory");
  EXPECT_TRUE(scan.Failed());

  // A store on a drive that is not there; a store folder that is a file.
  WriteSettings("[VOK.Mobile.A]\nPathXML=E:\\Pedidos\n[VOK.Mobile.B]\nPathXML=D:\\Pedidos\n");
  fs::create_directories(root_ / "d/Pedidos");
  std::ofstream(root_ / "d/Pedidos/B") << "x";
  scan = Scan(Clock::now());
  EXPECT_EQ(scan.error, "");
  ASSERT_EQ(scan.stores.size(), 2u);
  EXPECT_EQ(scan.stores[0].error, "drive folder " + (root_ / "e").string() + " does not exist");
  EXPECT_TRUE(scan.stores[1].absent);
  EXPECT_TRUE(scan.Failed());

  // A share that is not there; a path Windows refuses.
  WriteSettings("[VOK.Mobile.U]\nPathXML=\\\\srv\\share\\P\n[VOK.Mobile.V]\nPathXML=D:\\P|Q\n");
  scan = Scan(Clock::now());
  ASSERT_EQ(scan.stores.size(), 2u);
  EXPECT_EQ(scan.stores[0].error, "share folder " + (root_ / "unc/srv/share").string() + " does not exist");
  EXPECT_EQ(scan.stores[1].error.rfind("the folder's path is not one Windows takes: ", 0), 0u) << scan.stores[1].error;

  // A settings file that cannot be read is an error, not a file without stores.
  fs::remove(Settings());
  fs::create_directory(Settings());
  scan = Scan(Clock::now());
  EXPECT_EQ(scan.error.rfind("cannot read settings file " + Settings() + ": ", 0), 0u) << scan.error;
  EXPECT_TRUE(scan.stores.empty());
}

// The page shows the store sections, folders and letter-case choices the
// extension serves.
TEST_F(ScanTest, JudgesStoresAsTheExtension) {
  WriteSettings("[VOK.Mobile.A]\r\n"
                "[vok.mobile.a]\r\nPathXML=D:\\Second\r\n"          // the first section of a name counts
                "[VOK.Mobile.]\r\nPathXML=D:\\P\r\n"                // no store code
                "[VOK.Mobile.a\\b]\r\nPathXML=D:\\P\r\n"            // codes that lead out of the folder
                "[VOK.Mobile..]\r\nPathXML=D:\\P\r\n"
                "[VOK.Mobile.Q]\r\nPathXML=\"d:\\p\"\r\n"           // quotes around the value dropped
                "[VOK.Mobile.BROKEN\r\nPathXML=D:\\Other\r\n"       // not a header: still Q's section
                "[VOK.Mobile.FILE]\r\nPathXML=D:\\P\r\n");
  Batch("d/P/Q", "TM1.dwl", Clock::now());
  Batch("d/P/q", "TM2.dwl", Clock::now());  // a twin in other letters, never served
  Batch("d/P/file", "TM3.dwl", Clock::now());
  std::ofstream(root_ / "d/P/FILE") << "x";  // the name as written is a file: no folder

  ScanResult scan = Scan(Clock::now());
  ASSERT_EQ(scan.stores.size(), 3u);
  EXPECT_EQ(scan.stores[0].store, "A");
  EXPECT_EQ(scan.stores[0].folder, "\\A");
  EXPECT_EQ(scan.stores[0].host_path, (root_ / "c/A").string());
  EXPECT_EQ(scan.stores[1].store, "Q");
  EXPECT_EQ(scan.stores[1].host_path, (root_ / "d/P/Q").string());
  EXPECT_EQ(scan.stores[1].pending, 1u);
  EXPECT_EQ(scan.stores[2].store, "FILE");
  EXPECT_TRUE(scan.stores[2].absent);
  vok::TSettings settings(Settings());
  for (const StoreFolderScan& store : scan.stores) {
    EXPECT_EQ(store.folder, platform::Cp1252ToUtf8(vok::StoreFolder(settings, store.store))) << store.store;
  }

  // UTF-8 text is Windows-1252 to the extension: the code reads as two
  // letters for each accented one, and finds no folder.
  WriteSettings("\xEF\xBB\xBF[VOK.Mobile.LOJA\xC3\x89]\r\nPathXML=D:\\P\r\n");
  Batch("d/P/LOJA\xC3\x89", "TM4.dwl", Clock::now());
  scan = Scan(Clock::now());
  ASSERT_EQ(scan.stores.size(), 1u);
  EXPECT_EQ(scan.stores[0].store, "LOJA\xC3\x83\xE2\x80\xB0");
  EXPECT_TRUE(scan.stores[0].absent);
}

// Without a settings path named, the fixed one is found whatever the letter
// case of its names, as the extension finds it.
TEST_F(ScanTest, FindsTheSettingsFileInOtherLetters) {
  fs::remove_all(root_ / "c/VOK");
  fs::create_directories(root_ / "c/vok/vok.net/config");
  std::ofstream(root_ / "c/vok/vok.net/config/vok.config") << "[VOK.Mobile.X]\r\nPathXML=D:\\P\r\n";
  ConfigureStoreScan(root_.string(), "");
  ScanResult scan = Scan(Clock::now());
  EXPECT_EQ(scan.error, "");
  ASSERT_EQ(scan.stores.size(), 1u);
  EXPECT_EQ(scan.stores[0].store, "X");
}

TEST_F(ScanTest, BoundsStopTheScanAndSayWhich) {
  WriteSettings("[VOK.Mobile.A]\nPathXML=D:\\P\n[VOK.Mobile.B]\nPathXML=D:\\P\n[VOK.Mobile.C]\nPathXML=D:\\P\n");
  for (int i = 0; i < 600; ++i) Batch("d/P/A", "TM" + std::to_string(i) + ".xml", Clock::now());
  Batch("d/P/B", "TM1.xml", Clock::now());

  ScanLimits entries;
  entries.entries = 300;
  ScanResult scan = Scan(Clock::now(), entries);
  EXPECT_EQ(scan.incomplete, "more than 300 folder entries");
  EXPECT_LT(scan.stores[0].confirmed, 300u);
  EXPECT_EQ(scan.stores[1].confirmed, 0u);

  ScanLimits time;
  time.time = 0s;
  EXPECT_EQ(Scan(Clock::now(), time).incomplete, "time limit reached");

  std::atomic<bool> cancel{true};
  ScanLimits cancelled;
  cancelled.cancel = &cancel;
  EXPECT_EQ(Scan(Clock::now(), cancelled).incomplete, "stopped");

  ScanLimits stores;
  stores.stores = 2;
  scan = Scan(Clock::now(), stores);
  EXPECT_EQ(scan.stores.size(), 2u);
  EXPECT_EQ(scan.stores_left_out, 1u);
  EXPECT_EQ(scan.stores[0].confirmed, 600u);
}

// The counts are of the batches the store's listing serves: no hidden name
// (the "._" companions a copy from a Mac leaves), a link as the file it
// leads to, a link that leads nowhere not at all.
TEST_F(ScanTest, CountsTheBatchesTheListingServes) {
  WriteSettings("[VOK.Mobile.VELDOR]\r\nPathXML=D:\\Pedidos\r\n");
  auto now = Clock::now();
  const std::string folder = "d/Pedidos/VELDOR";
  Batch(folder, "TM0001A.xml", now);
  Batch(folder, "._TM0001A.xml", now);
  Batch(folder, "TM0002B.dwl", now);
  Batch(folder, "._TM0002B.dwl", now);
  Batch(folder, ".TF0003C.xml", now);
  Batch(folder, "TF0004D.xml", now);
  Batch("d/Elsewhere", "TM0005E.xml", now);
  fs::create_symlink("../../Elsewhere/TM0005E.xml", root_ / folder / "TM0005E.xml");
  fs::create_symlink("TM0006F.dwl", root_ / folder / "TM0006F.dwl");     // a loop
  fs::create_symlink("missing.xml", root_ / folder / "TM0007G.xml");     // leads nowhere

  ScanResult scan = Scan(now);
  ASSERT_EQ(scan.stores.size(), 1u);
  const StoreFolderScan& store = scan.stores[0];
  EXPECT_EQ(store.error, "");
  auto listed = [](const std::string& mask, const std::string& marker) {
    std::string text = vok::ListFilesText("D:\\Pedidos\\VELDOR", mask);
    uint64_t n = 0;
    for (size_t at = text.find("\r\n"), from = 0; at != std::string::npos; from = at + 2, at = text.find("\r\n", from)) {
      if (text.substr(from, at - from).find(marker) != std::string::npos) ++n;
    }
    return n;
  };
  EXPECT_EQ(store.pending, listed("*.dwl", ""));
  EXPECT_EQ(store.confirmed, listed("*.xml", "TM"));
  EXPECT_EQ(store.imported, listed("*.xml", "TF"));
  EXPECT_EQ(store.pending, 1u);
  EXPECT_EQ(store.confirmed, 2u);
  EXPECT_EQ(store.imported, 1u);
  EXPECT_EQ(store.hours[kPlotHours - 1], 4u);
}

// Each batch falls into the bar of the local hour it was written in, an
// hour's first and last second alike, however far into its minute the scan
// runs.
TEST_F(ScanTest, BatchesFallIntoTheBarOfTheirHour) {
  WriteSettings("[VOK.Mobile.A]\r\nPathXML=D:\\P\r\n");
  const auto ten = LocalTime(2026, 12, 22, 10);
  const auto now = ten + 30min + 59s + 500ms;
  struct Case {
    const char* name;
    Clock::time_point written;
    int bar;  // -1: before the plot
  } cases[] = {
      {"TM01.xml", ten, 23},
      {"TM02.xml", ten + 30min + 58s, 23},
      {"TM03.xml", ten - 1s, 22},
      {"TM04.xml", ten - 1h, 22},
      {"TM05.xml", ten - 1h - 1s, 21},
      {"TM06.xml", ten - 23h, 0},
      {"TM07.xml", ten - 23h + 59min + 59s, 0},
      {"TM08.xml", ten - 23h - 1s, -1},
  };
  EXPECT_EQ(HourStart(now), ten);
  Hours wanted{};
  for (const Case& c : cases) {
    Batch("d/P/A", c.name, c.written);
    if (c.bar >= 0) ++wanted[static_cast<size_t>(c.bar)];
  }
  ScanResult scan = Scan(now);
  EXPECT_EQ(scan.first_hour, ten - 23h);
  ASSERT_EQ(scan.stores.size(), 1u);
  for (const Case& c : cases) {
    if (c.bar < 0) continue;
    const auto bar = static_cast<size_t>(c.bar);
    EXPECT_EQ(scan.stores[0].hours[bar], wanted[bar]) << c.name;
  }
  EXPECT_EQ(scan.stores[0].hours, wanted);
  EXPECT_EQ(scan.stores[0].confirmed, std::size(cases));
}

// The monitor names the stores of the settings to the counts, so that they
// keep their rows however many other codes clients send: from its start,
// and as each scan finds them.
TEST_F(ScanTest, TheMonitorNamesTheSettingsStoresToTheCounts) {
  WriteSettings("[VOK.Mobile.VELDOR]\r\nPathXML=D:\\P\r\n");
  StoreActivity activity;
  StatusMonitor monitor(root_.string(), Settings(), nullptr, 10min, activity);
  auto now = Clock::now();
  for (size_t i = 0; i <= kMaxCountedStores; ++i) {
    activity.Answered("/uploadxml", "loja=X" + std::to_string(i), true, 200, "", now);
  }
  auto uploads_of = [&](const std::string& store) {
    activity.Answered("/uploadxml", "loja=" + store, true, 200, "", now);
    StatusView view = monitor.View();
    for (const StoreActivity::Row& row : view.activity) {
      if (row.store == store) return row.counts.uploads;
    }
    return uint64_t{0};
  };
  EXPECT_EQ(uploads_of("veldor"), 1u);  // before any scan
  EXPECT_EQ(uploads_of("LOJA12"), 0u);

  WriteSettings("[VOK.Mobile.VELDOR]\r\nPathXML=D:\\P\r\n[VOK.Mobile.LOJA12]\r\nPathXML=D:\\P\r\n");
  monitor.Start();
  for (int i = 0; i < 1000 && !monitor.View().scan; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(monitor.View().scan) << "no scan within 10 s";
  EXPECT_EQ(uploads_of("loja12"), 1u);
  monitor.Stop();
}

// Every refusal row the page can show reads as words, not as its kind.
TEST_F(ScanTest, EveryRefusalRowHasALabel) {
  StatusMonitor monitor(root_.string(), Settings(), nullptr);
  StatusView view = monitor.View();
  ASSERT_FALSE(view.refusals.empty());
  const std::string page = StatusHtml(view);
  for (const auto& [kind, n] : view.refusals) {
    const std::string row = "<tr data-kind=\"" + kind + "\"><td>";
    size_t at = page.find(row);
    ASSERT_NE(at, std::string::npos) << kind;
    at += row.size();
    const std::string label = page.substr(at, page.find("</td>", at) - at);
    EXPECT_NE(label, kind);
    EXPECT_NE(label.find(' '), std::string::npos) << kind << ": " << label;
  }
}

// ---------------------------------------------------------------------------
// The page and its JSON.

StatusView SampleView() {
  StatusView view;
  view.version = "1.2.3";
  view.now = Clock::now();
  view.started = view.now - 2h;
  view.listen = "127.0.0.1:8080";
  view.admin = "127.0.0.1:8081";
  auto scan = std::make_shared<ScanResult>();
  scan->at = view.now;
  scan->first_hour = HourStart(view.now) - 23h;
  StoreFolderScan store;
  store.store = "<b>&\"S\xC3\x83O\"";
  store.folder = "D:\\P\\<b>";
  store.pending = 4;
  store.hours[23] = 4;
  store.hours[22] = 2;
  scan->stores.push_back(store);
  scan->hours = store.hours;
  view.scan = scan;
  StoreActivity::Row row{"<B>&\"s\xC3\xA3o\"", {}};  // the same store in other letters
  row.counts.uploads = 7;
  view.activity.push_back(row);
  view.activity.push_back(StoreActivity::Row{"NOVA", {}});
  view.all.uploads = 7;
  view.refusals = {{"connection_limit", 3}, {"login_checks_failed", 1}};
  view.refusal_window = 3600s;
  return view;
}

TEST(StatusPageTest, EscapesWhatItShowsAndDrawsTheBars) {
  std::string page = StatusHtml(SampleView());
  EXPECT_NE(page.find("<meta charset=\"utf-8\">"), std::string::npos);
  EXPECT_NE(page.find("<meta http-equiv=\"refresh\" content=\"15\">"), std::string::npos);
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_NE(page.find("<td data-field=\"store\">&lt;b&gt;&amp;&quot;S\xC3\x83O&quot;</td>"), std::string::npos);
  EXPECT_NE(page.find("D:\\P\\&lt;b&gt;"), std::string::npos);
  EXPECT_NE(page.find("<td class=\"n\" data-field=\"uploads\">7</td>"), std::string::npos);  // joined by case
  EXPECT_NE(page.find("<tr data-store=\"NOVA\"><td data-field=\"store\">NOVA</td><td data-field=\"folder\">"
                      "<span class=\"note\">not in the settings file</span>"),
            std::string::npos);
  EXPECT_EQ(page.find("src="), std::string::npos);  // nothing loaded from elsewhere
  EXPECT_EQ(page.find("<script"), std::string::npos);
  // 24 bars in each plot, the busiest one the full height, each count above its bar.
  size_t bars = 0;
  for (size_t at = page.find("<rect class=\"bar\""); at != std::string::npos; at = page.find("<rect class=\"bar\"", at + 1)) {
    ++bars;
  }
  EXPECT_EQ(bars, 2u * kPlotHours);
  EXPECT_NE(page.find("data-count=\"4\" x=\"691.0\" y=\"14.0\" width=\"28.0\" height=\"132.0\""), std::string::npos);
  EXPECT_NE(page.find("data-count=\"2\" x=\"661.0\" y=\"80.0\" width=\"28.0\" height=\"66.0\""), std::string::npos);
  EXPECT_NE(page.find("<text class=\"count\" text-anchor=\"middle\" x=\"705.0\" y=\"11.0\">4</text>"), std::string::npos);
  EXPECT_NE(page.find("<tr data-kind=\"connection_limit\"><td>connections refused at the bound</td>"
                      "<td class=\"n\" data-field=\"count\">3</td></tr>"),
            std::string::npos);
}

// A store code may hold any byte a client sends: each control character
// shows as its byte, boxed in the text, plain in attributes; the page holds
// none of them raw, and the JSON keeps the code as it is.
TEST(StatusPageTest, ShowsControlCharactersAsTheirBytes) {
  StatusView view = SampleView();
  const std::string code = std::string("A\x01\tB\x7F" "C\xC2\x81" "D\0E", 11);
  view.activity.push_back(StoreActivity::Row{code, {}});
  const std::string page = StatusHtml(view);
  auto box = [](const char* byte) { return std::string("<span class=\"ctl\" title=\"control character\">") + byte + "</span>"; };
  const std::string cell = "A" + box("\\x01") + box("\\x09") + "B" + box("\\x7F") + "C" + box("\\x81") + "D" + box("\\x00") + "E";
  EXPECT_NE(page.find("<tr data-store=\"A\\x01\\x09B\\x7FC\\x81D\\x00E\"><td data-field=\"store\">" + cell + "</td>"),
            std::string::npos);
  for (size_t i = 0; i < page.size(); ++i) {
    const auto byte = static_cast<unsigned char>(page[i]);
    EXPECT_TRUE(byte >= 0x20 || byte == '\n') << "control byte " << int(byte) << " at " << i;
    EXPECT_FALSE(byte == 0xC2 && i + 1 < page.size() && (static_cast<unsigned char>(page[i + 1]) & 0xE0) == 0x80) << i;
  }
  boost::json::value json = boost::json::parse(StatusJson(view));
  EXPECT_EQ(json.at("stores").at(2).at("store").as_string(), code);
}

TEST(StatusPageTest, JsonHoldsTheSameFigures) {
  StatusView view = SampleView();
  view.not_ready = "extension not loaded";
  boost::json::value json = boost::json::parse(StatusJson(view));
  EXPECT_EQ(json.at("version"), "1.2.3");
  EXPECT_EQ(json.at("ready"), false);
  EXPECT_EQ(json.at("not_ready"), "extension not loaded");
  EXPECT_EQ(json.at("uptime_seconds"), 7200);
  const auto& stores = json.at("stores").as_array();
  ASSERT_EQ(stores.size(), 2u);
  EXPECT_EQ(stores[0].at("store"), "<b>&\"S\xC3\x83O\"");
  EXPECT_EQ(stores[0].at("pending"), 4);
  EXPECT_EQ(stores[0].at("uploads_today"), 7);
  EXPECT_EQ(stores[0].at("last_upload"), nullptr);
  EXPECT_EQ(stores[0].at("hours").as_array().size(), static_cast<size_t>(kPlotHours));
  EXPECT_EQ(stores[0].at("hours").at(23), 4);
  EXPECT_EQ(stores[1].at("in_settings"), false);
  EXPECT_FALSE(stores[1].as_object().contains("pending"));
  EXPECT_EQ(json.at("all").at("pending"), 4);
  EXPECT_EQ(json.at("refusals").at("window_seconds"), 3600);
  EXPECT_EQ(json.at("refusals").at("counts").at("connection_limit"), 3);
}

// ---------------------------------------------------------------------------
// The refusals of the last hour.

TEST(RefusalHistoryTest, RiseSinceTheNewestSampleAWindowOld) {
  using Steady = std::chrono::steady_clock;
  using Figures = RefusalHistory::Figures;
  RefusalHistory history;
  Steady::time_point t0 = Steady::now();
  std::chrono::seconds covered;

  // Younger than the window: since the first sample.
  history.Add(t0, {{"connection_limit", 2}});
  Figures rise = history.Since(t0 + 10min, {{"connection_limit", 5}, {"memory_budget", 1}}, covered);
  EXPECT_EQ(rise, (Figures{{"connection_limit", 3}, {"memory_budget", 1}}));
  EXPECT_EQ(covered, 600s);

  history.Add(t0 + 30min, {{"connection_limit", 6}});
  history.Add(t0 + 61min, {{"connection_limit", 8}});
  rise = history.Since(t0 + 61min, {{"connection_limit", 8}}, covered);
  EXPECT_EQ(rise, (Figures{{"connection_limit", 6}}));  // since t0
  EXPECT_EQ(covered, 3600s);
  rise = history.Since(t0 + 95min, {{"connection_limit", 9}}, covered);
  EXPECT_EQ(rise, (Figures{{"connection_limit", 3}}));  // since t0 + 30 min
  // A counter lower than its sample (another process's) reads as no rise.
  rise = history.Since(t0 + 95min, {{"connection_limit", 1}}, covered);
  EXPECT_EQ(rise, (Figures{{"connection_limit", 0}}));
}

// The window of the refusals is an hour to the second: sampled as the
// monitor samples (every 15 s), one refusal a minute, counted at the sample
// of its minute's start, gives 60 an hour, read at a sample, between two, or
// after a scan that took a minute.
TEST(RefusalHistoryTest, TheLastHourIsSixtyMinutes) {
  using Steady = std::chrono::steady_clock;
  RefusalHistory history;
  const Steady::time_point t0 = Steady::now();
  auto refusals_at = [](std::chrono::seconds since) { return static_cast<uint64_t>(since / 1min) + 1; };
  for (auto at = 0s; at <= 120min; at += 15s) {
    history.Add(t0 + at, {{"connection_limit", refusals_at(at)}});
    if (at < 60min) continue;
    for (auto now : {at, at + 7s, at + 1min}) {
      std::chrono::seconds covered;
      auto rise = history.Since(t0 + now, {{"connection_limit", refusals_at(now)}}, covered);
      EXPECT_EQ(rise, (RefusalHistory::Figures{{"connection_limit", 60}})) << now.count();
      EXPECT_EQ(covered, 3600s) << now.count();
    }
  }
}

TEST(StatusTextTest, Conversions) {
  EXPECT_EQ(ValidUtf8("a\xE9" "b \xC3\xA9 \xF0\x9F"), "a\xEF\xBF\xBD" "b \xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(HtmlEscape("<a href='x'>&\"</a>"), "&lt;a href=&#39;x&#39;&gt;&amp;&quot;&lt;/a&gt;");
  // Controls: C0, DEL, C1 (C2 80 to C2 9F); the letters beyond them as they are.
  EXPECT_EQ(HtmlAttribute("\x1F\r\n \x7F\xC2\x9F\xC2\xA0\xC3\x89<"), "\\x1F\\x0D\\x0A \\x7F\\x9F\xC2\xA0\xC3\x89&lt;");
  EXPECT_EQ(HtmlEscape("a\x1F" "b"), "a<span class=\"ctl\" title=\"control character\">\\x1F</span>b");
}

// The page's UTF-8 is the platform's: an overlong form or a surrogate is no
// character, each of its bytes shown as U+FFFD.
TEST(StatusTextTest, OverlongFormsAndSurrogatesAreReplaced) {
  EXPECT_EQ(ValidUtf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(ValidUtf8("a\xED\xA0\x80"), "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(ValidUtf8("\xF4\x90\x80\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace host

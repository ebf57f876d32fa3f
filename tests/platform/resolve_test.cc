#include "platform/resolve.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/config.h"
#include "platform/errors.h"
#include "platform/fs.h"
#include "platform/fs_calls.h"
#include "platform/name_index.h"
#include "platform/win_error.h"
#include "tests/support/fake_ecb.h"
#include "tests/support/fs_paths.h"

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

// Beside a variant of its name in another case, a replacing write of a
// name lands on that name as written, whichever of them the folder's index
// keeps for their key; a third spelling lands on the first in name order.
TEST_F(ResolveTest, ReplacingWriteBesideACaseVariantKeepsToTheNameAsWritten) {
  for (const char* name : {"Dup.xml", "DUP.xml"}) {
    std::ofstream(Host("d/Pedidos/VELDOR/") / name) << "old " << name;
  }
  struct Case {
    std::string_view win;
    std::string written;  // the host name that gets the new content
  } cases[] = {
      {"D:\\Pedidos\\VELDOR\\Dup.xml", "Dup.xml"},
      {"D:\\Pedidos\\VELDOR\\DUP.xml", "DUP.xml"},
      {"D:\\Pedidos\\VELDOR\\dUp.XML", "DUP.xml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.win);
    WriteFileReplacing(c.win, "new");
    for (const char* name : {"Dup.xml", "DUP.xml"}) {
      std::ifstream in(Host("d/Pedidos/VELDOR/") / name);
      const std::string content(std::istreambuf_iterator<char>(in), {});
      EXPECT_EQ(content, name == c.written ? "new" : std::string("old ") + name) << name;
      std::ofstream(Host("d/Pedidos/VELDOR/") / name) << "old " << name;
    }
  }
  EXPECT_EQ(Names("d/Pedidos/VELDOR"), (std::vector<std::string>{"DUP.xml", "Dup.xml", "TM1.xml"}));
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

// Folders read while the limits give no watch keep to the modification-time
// rule; the limits come back at the end of the scope.
class ScopedIndexLimits {
 public:
  explicit ScopedIndexLimits(NameIndexLimits limits) { SetNameIndexLimits(limits); }
  ~ScopedIndexLimits() { SetNameIndexLimits(NameIndexLimits()); }
  ScopedIndexLimits(const ScopedIndexLimits&) = delete;
  ScopedIndexLimits& operator=(const ScopedIndexLimits&) = delete;
};

NameIndexLimits Unwatched() {
  NameIndexLimits limits;
  limits.watches = 0;
  return limits;
}

// Makes `host` as another program would: not through this process's calls.
void MakeFileOutside(const fs::path& host) {
  const int fd = open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << host;
  close(fd);
}

// The clock's tick is part of each case: the folder's time as the index
// sees it is either the real one, one in the tick the reading begins in (a
// change in that tick leaves it as it was), or one long past that no change
// moves (which no real clock allows, so only a watch can see past it).
TEST_F(ResolveTest, NameMadeByAnotherProgramIsFoundByTheFirstLookupAfterIt) {
  enum class Clock { kReal, kSameTick, kFrozenLongAgo };
  struct Case {
    const char* name;
    bool watched;
    Clock clock;
  } cases[] = {
      {"watched, real clock", true, Clock::kReal},
      {"watched, same tick", true, Clock::kSameTick},
      {"watched, time frozen long ago", true, Clock::kFrozenLongAgo},
      {"unwatched, real clock", false, Clock::kReal},
      {"unwatched, same tick", false, Clock::kSameTick},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = "Pedidos\\T" + std::to_string(++n);
    fs::create_directory(Host("d/" + folder.substr(0, 7) + "/T" + std::to_string(n)));
    const ScopedIndexLimits limits(c.watched ? NameIndexLimits() : Unwatched());
    std::unique_ptr<vok_test::FrozenFileTimes> frozen;
    const time_t now = time(nullptr);
    if (c.clock == Clock::kSameTick) frozen = std::make_unique<vok_test::FrozenFileTimes>(now);
    if (c.clock == Clock::kFrozenLongAgo) frozen = std::make_unique<vok_test::FrozenFileTimes>(now - 3600);

    const std::string win = "D:\\" + folder + "\\";
    EXPECT_EQ(ResolvePath(win + "NOVA.TXT").missing, 1u);  // reads the folder's names
    for (int i = 0; i < 3; ++i) {
      const std::string name = "nova" + std::to_string(i) + ".txt";
      MakeFileOutside(Host("d/Pedidos/T" + std::to_string(n) + "/" + name));
      const ResolvedPath r = ResolvePath(win + "NOVA" + std::to_string(i) + ".TXT");
      EXPECT_EQ(r.missing, 0u) << name;
      EXPECT_EQ(fs::path(r.path).filename(), name);
    }
    // Nor is a name made beside it in another case.
    ASSERT_TRUE(ForceDirectories(win + "NOVA0.TXT\\..\\Sub"));
    WriteFileReplacing(win + "NOVA1.TXT", "x");
    EXPECT_EQ(Names("d/Pedidos/T" + std::to_string(n)),
              (std::vector<std::string>{"Sub", "nova0.txt", "nova1.txt", "nova2.txt"}));
  }
}

// Every write of the server into a folder it holds in the index keeps the
// index current without reading the folder again: new names, replacing
// writes through hidden temporaries, confirmations whose target is taken,
// renames, new folders.
class OwnWritesTest : public ResolveTest, public ::testing::WithParamInterface<vok_test::FsPaths> {};
INSTANTIATE_TEST_SUITE_P(FileSystems, OwnWritesTest, vok_test::kBothFsPaths, vok_test::FsPathsName);

TEST_P(OwnWritesTest, NeverReadTheFolderAgain) {
  const vok_test::ScopedFsPaths paths(GetParam());
  for (int i = 0; i < 1000; ++i) MakeFileOutside(Host("d/Pedidos/VELDOR/Lote" + std::to_string(i) + ".xml"));
  const std::string store = "D:\\Pedidos\\VELDOR\\";
  EXPECT_EQ(ResolvePath(store + "LOTE7.XML").missing, 0u);  // reads the folder once
  const size_t readings = GetNameIndexUsage().readings;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (int i = 0; i < 20; ++i) {
      const std::string key = "K" + std::to_string(i);
      WriteFileReplacing(store + key + ".dwl", "batch");  // new, then pending replaced
      const int renamed = RenameNoReplace(store + key + ".dwl", store + key + ".xml");
      EXPECT_EQ(renamed, round == 0 ? 0 : kErrorAlreadyExists) << key;
      EXPECT_EQ(Relative(ResolvePath(store + "k" + std::to_string(i) + ".XML").path),
                "d/Pedidos/VELDOR/" + key + ".xml");
    }
    ASSERT_TRUE(ForceDirectories(store + "Sub" + std::to_string(round)));
    EXPECT_EQ(ResolvePath(store + "SUB" + std::to_string(round)).missing, 0u);
  }
  EXPECT_EQ(GetNameIndexUsage().readings, readings);
  // TM1.xml and the 1,000, the 20 batches twice, 3 folders: no temporary left.
  EXPECT_EQ(Names("d/Pedidos/VELDOR").size(), 1001u + 20 + 20 + 3);
}

// However many threads write at once into however many folders, the index
// never holds more than its bound, and every name stays found in another
// case (folders dropped are read again).
TEST_F(ResolveTest, BoundHoldsWhileManyThreadsWrite) {
  NameIndexLimits small;
  small.bytes = 256 << 10;
  const ScopedIndexLimits limits(small);
  constexpr int kThreads = 8;
  constexpr int kNames = 2500;  // 4,096 slots, 48 KiB a folder: eight need more than the bound
  std::atomic<bool> done{false};
  std::atomic<size_t> peak{0};
  std::thread watcher([&] {
    while (!done.load()) {
      const size_t bytes = GetNameIndexUsage().bytes;
      size_t seen = peak.load();
      while (bytes > seen && !peak.compare_exchange_weak(seen, bytes)) {
      }
    }
  });
  std::vector<std::thread> writers;
  std::atomic<int> misses{0};
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      const std::string folder = "D:\\Pedidos\\Loja" + std::to_string(t) + "\\";
      if (!ForceDirectories(folder)) return misses.fetch_add(1), void();
      for (int i = 0; i < kNames; ++i) {
        // Half the folders in another case than they were made in.
        const std::string name = "Lote" + std::to_string(i) + ".dwl";
        WriteFileReplacing(i % 2 == 0 ? folder + name : "D:\\PEDIDOS\\LOJA" + std::to_string(t) + "\\" + name, "x");
        if (ResolvePath("d:\\pedidos\\loja" + std::to_string(t) + "\\LOTE" + std::to_string(i) + ".DWL").missing != 0) {
          misses.fetch_add(1);
        }
      }
    });
  }
  for (auto& writer : writers) writer.join();
  done = true;
  watcher.join();
  EXPECT_EQ(misses.load(), 0);
  EXPECT_LE(peak.load(), small.bytes);
  EXPECT_GT(peak.load(), small.bytes / 2);  // the bound was met, not idle
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(Names("d/Pedidos/Loja" + std::to_string(t)).size(), size_t{kNames}) << t;
  }
}

// A full event queue loses changes: the index is read again at the next
// lookup, which finds the names made meanwhile.
TEST_F(ResolveTest, FullEventQueueMakesTheFolderBeReadAgain) {
  long queue = 16384;
  if (FILE* f = fopen("/proc/sys/fs/inotify/max_queued_events", "r")) {
    if (fscanf(f, "%ld", &queue) != 1) queue = 16384;
    fclose(f);
  }
  if (queue > 100000) GTEST_SKIP() << "event queue of " << queue << " entries";
  EXPECT_EQ(ResolvePath("D:\\Pedidos\\VELDOR\\X.XML").missing, 1u);
  const size_t readings = GetNameIndexUsage().readings;
  for (long i = 0; i <= queue; ++i) MakeFileOutside(Host("d/Pedidos/VELDOR/n" + std::to_string(i)));
  EXPECT_EQ(Relative(ResolvePath("D:\\Pedidos\\VELDOR\\N" + std::to_string(queue)).path),
            "d/Pedidos/VELDOR/n" + std::to_string(queue));
  EXPECT_EQ(Relative(ResolvePath("D:\\Pedidos\\VELDOR\\N0").path), "d/Pedidos/VELDOR/n0");
  EXPECT_EQ(GetNameIndexUsage().readings, readings + 1);
}

// The host hands its --name-index-budget over in VOK_NAME_INDEX_BYTES; with
// none, each lookup in another case reads its folder.
TEST_F(ResolveTest, BoundComesFromTheEnvironment) {
  const ScopedIndexLimits restore{NameIndexLimits()};  // the default again at the end
  const Config saved = GetConfig();
  setenv("VOK_NAME_INDEX_BYTES", "0", 1);
  ConfigureFromEnvironment();
  unsetenv("VOK_NAME_INDEX_BYTES");
  SetConfig(saved);
  const size_t readings = GetNameIndexUsage().readings;
  EXPECT_EQ(Relative(ResolvePath("D:\\Pedidos\\VELDOR\\tm1.XML").path), "d/Pedidos/VELDOR/TM1.xml");
  EXPECT_EQ(ResolvePath("D:\\Pedidos\\VELDOR\\TM2.XML").missing, 1u);
  EXPECT_EQ(GetNameIndexUsage().readings, readings + 2);
}

// A folder too large for the bound is kept by its names' case patterns:
// lookups in another case find its names, another program's and the
// server's own new ones included, and none reads the folder again.
TEST_F(ResolveTest, FolderTooLargeForTheBoundIsLookedUpWithoutReadingIt) {
  NameIndexLimits small;
  small.bytes = 64 << 10;  // 10,000 names need 16,384 slots, 192 KiB
  const ScopedIndexLimits limits(small);
  const std::string store = "d/Pedidos/Ano/";
  fs::create_directories(Host(store));
  for (int i = 0; i < 10000; ++i) MakeFileOutside(Host(store + "TM" + std::to_string(100000 + i) + ".xml"));
  MakeFileOutside(Host(store + "Leia-me.TXT"));
  const std::string win = "D:\\Pedidos\\Ano\\";
  EXPECT_EQ(Relative(ResolvePath(win + "tm100000.XML").path), store + "TM100000.xml");  // reads it
  const size_t readings = GetNameIndexUsage().readings;
  EXPECT_LE(GetNameIndexUsage().bytes, small.bytes);
  for (int i = 0; i < 10000; i += 97) {
    const std::string n = std::to_string(100000 + i);
    ASSERT_EQ(Relative(ResolvePath(win + "tm" + n + ".XML").path), store + "TM" + n + ".xml");
  }
  EXPECT_EQ(Relative(ResolvePath(win + "LEIA-ME.txt").path), store + "Leia-me.TXT");
  EXPECT_EQ(ResolvePath(win + "TM99.XML").missing, 1u);
  // Another program's names and removals.
  MakeFileOutside(Host(store + "Novo-Nome.Dat"));
  EXPECT_EQ(Relative(ResolvePath(win + "NOVO-NOME.DAT").path), store + "Novo-Nome.Dat");
  fs::remove(Host(store + "TM100005.xml"));
  EXPECT_EQ(ResolvePath(win + "tm100005.xml").missing, 1u);
  // The server's own: a name in a case no name had yet, then a variant of it.
  WriteFileReplacing(win + "tm200000.xml", "one");
  WriteFileReplacing(win + "TM200000.XML", "two");
  EXPECT_EQ(drive_.ReadFile(win + "tm200000.xml"), "two");
  EXPECT_EQ(Names(store).size(), 10000u - 1 + 3);
  EXPECT_EQ(GetNameIndexUsage().readings, readings);
}

// Another program makes names in a folder the server is busy writing into,
// and each is looked up in another case at once: found every time, watched
// or not.
TEST_F(ResolveTest, NamesMadeOutsideDuringTheServersWritesAreNeverMissed) {
  for (const bool watched : {true, false}) {
    SCOPED_TRACE(watched ? "watched" : "unwatched");
    const std::string sub = watched ? "W" : "U";
    fs::create_directory(Host("d/Pedidos/" + sub));
    const ScopedIndexLimits limits(watched ? NameIndexLimits() : Unwatched());
    std::atomic<bool> done{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; !done.load(); ++i) {
          WriteFileReplacing("D:\\Pedidos\\" + sub + "\\TM" + std::to_string(t) + "-" + std::to_string(i % 50) + ".dwl", "x");
        }
      });
    }
    // Without a watch every write of the server reads the folder again: fewer rounds.
    int misses = 0;
    for (int i = 0; i < (watched ? 3000 : 300); ++i) {
      const std::string name = "Outro" + std::to_string(i) + ".txt";
      MakeFileOutside(Host("d/Pedidos/" + sub + "/" + name));
      if (ResolvePath("D:\\PEDIDOS\\" + sub + "\\OUTRO" + std::to_string(i) + ".TXT").missing != 0) ++misses;
    }
    done = true;
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(misses, 0);
  }
}

// Another program moves names into a watched folder the index holds, from a
// folder outside the drives and from another indexed folder, and moves one
// away inside it: the next lookup in another case sees each move, through
// the watch alone (the folder is never read again).
TEST_F(ResolveTest, NamesRenamedIntoAWatchedFolderAreFoundByTheNextLookup) {
  fs::create_directories(Host("fora"));
  fs::create_directories(Host("d/Pedidos/Origem"));
  const fs::path store = Host("d/Pedidos/VELDOR");
  EXPECT_EQ(ResolvePath("D:\\Pedidos\\VELDOR\\X.XML").missing, 1u);  // reads and watches it
  EXPECT_EQ(ResolvePath("D:\\Pedidos\\Origem\\X.XML").missing, 1u);
  const size_t readings = GetNameIndexUsage().readings;
  struct Case {
    const char* from;  // the host folder it comes from, relative to the root
    const char* name;
    bool folder;
    const char* looked_for;
  } cases[] = {
      {"fora", "entrou.xml", false, "ENTROU.XML"},
      {"fora", "Pasta", true, "PASTA"},
      {"d/Pedidos/Origem", "veio.dwl", false, "VEIO.DWL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path from = Host(c.from) / c.name;
    if (c.folder) {
      fs::create_directory(from);
    } else {
      MakeFileOutside(from);
    }
    // The server's own lookup in the source folder, so that its index holds the name too.
    if (std::string(c.from).starts_with("d/")) {
      ASSERT_EQ(ResolvePath(std::string("D:\\Pedidos\\Origem\\") + c.looked_for).missing, 0u);
    }
    ASSERT_EQ(std::rename(from.c_str(), (store / c.name).c_str()), 0);
    const ResolvedPath r = ResolvePath(std::string("D:\\Pedidos\\VELDOR\\") + c.looked_for);
    EXPECT_EQ(r.missing, 0u);
    EXPECT_EQ(fs::path(r.path).filename(), c.name);
  }
  EXPECT_EQ(ResolvePath("D:\\Pedidos\\Origem\\VEIO.DWL").missing, 1u);  // moved away from there
  ASSERT_EQ(std::rename((store / "entrou.xml").c_str(), (store / "saiu.xml").c_str()), 0);
  EXPECT_EQ(ResolvePath("D:\\Pedidos\\VELDOR\\ENTROU.XML").missing, 1u);
  EXPECT_EQ(fs::path(ResolvePath("D:\\Pedidos\\VELDOR\\SAIU.XML").path).filename(), "saiu.xml");
  EXPECT_EQ(GetNameIndexUsage().readings, readings);
}

// Reports every folder as held on a file system other hosts change (FUSE),
// and watches a folder of its own in place of each one asked for: inotify
// then sees none of the folder's changes, as it sees none another host makes.
class OtherHostsFileSystem : public FsCallsWrapper {
 public:
  explicit OtherHostsFileSystem(fs::path decoys)
      : FsCallsWrapper(&CurrentFsCalls()), previous_(&CurrentFsCalls()), decoys_(std::move(decoys)) {
    SetFsCalls(this);
  }
  ~OtherHostsFileSystem() override { SetFsCalls(previous_); }
  OtherHostsFileSystem(const OtherHostsFileSystem&) = delete;
  OtherHostsFileSystem& operator=(const OtherHostsFileSystem&) = delete;

  int StatFs(const char* path, struct statfs* fs) override {
    const int result = FsCallsWrapper::StatFs(path, fs);
    if (result == 0) fs->f_type = 0x65735546;  // FUSE
    return result;
  }
  int AddWatch(int queue, const char* path, uint32_t mask) override {
    const fs::path decoy = decoys_ / std::to_string(watches_.fetch_add(1));
    fs::create_directories(decoy);
    (void)path;
    return FsCallsWrapper::AddWatch(queue, decoy.c_str(), mask);
  }
  int watches() const { return watches_.load(); }

 private:
  FsCalls* previous_;
  fs::path decoys_;
  std::atomic<int> watches_{0};
};

// A watched folder on a file system that other hosts change is looked at
// again once the recheck interval has passed: their names are found then.
TEST_F(ResolveTest, WatchedFolderOnASharedFileSystemSeesOtherHostsNames) {
  using std::chrono::milliseconds;
  const struct {
    const char* name;
    milliseconds recheck;
  } cases[] = {{"rechecked at each lookup", milliseconds(0)}, {"rechecked every 100 ms", milliseconds(100)}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sub = "Rede" + std::to_string(++n);
    fs::create_directory(Host("d/Pedidos/" + sub));
    NameIndexLimits limits;
    limits.shared_recheck = c.recheck;
    const ScopedIndexLimits scoped(limits);
    const OtherHostsFileSystem other_hosts(Host("decoys" + std::to_string(n)));
    const std::string win = "D:\\Pedidos\\" + sub + "\\";
    EXPECT_EQ(ResolvePath(win + "NOVA.TXT").missing, 1u);  // reads it and watches it
    ASSERT_EQ(other_hosts.watches(), 1);
    for (int i = 0; i < 3; ++i) {
      const std::string name = "nova" + std::to_string(i) + ".txt";
      MakeFileOutside(Host("d/Pedidos/" + sub + "/" + name));
      std::this_thread::sleep_for(c.recheck);
      const ResolvedPath r = ResolvePath(win + "NOVA" + std::to_string(i) + ".TXT");
      EXPECT_EQ(r.missing, 0u) << name;
      EXPECT_EQ(fs::path(r.path).filename(), name);
    }
  }
}

// Puts the first watch asked for on `decoy` instead, and later ones where asked.
class FirstWatchElsewhere : public FsCallsWrapper {
 public:
  explicit FirstWatchElsewhere(fs::path decoy)
      : FsCallsWrapper(&CurrentFsCalls()), previous_(&CurrentFsCalls()), decoy_(std::move(decoy)) {
    SetFsCalls(this);
  }
  ~FirstWatchElsewhere() override { SetFsCalls(previous_); }
  FirstWatchElsewhere(const FirstWatchElsewhere&) = delete;
  FirstWatchElsewhere& operator=(const FirstWatchElsewhere&) = delete;
  int AddWatch(int queue, const char* path, uint32_t mask) override {
    return FsCallsWrapper::AddWatch(queue, watches_++ == 0 ? decoy_.c_str() : path, mask);
  }

 private:
  FsCalls* previous_;
  fs::path decoy_;
  int watches_ = 0;
};

// A watch can end unseen: its last event is lost when the queue is full (and
// a new folder may then bear the identity of the one it watched). The next
// reading of the folder takes a live watch, which sees another program's name.
TEST_F(ResolveTest, WatchEndedWhileTheQueueWasFullIsTakenAgain) {
  long queue = 16384;
  if (FILE* f = fopen("/proc/sys/fs/inotify/max_queued_events", "r")) {
    if (fscanf(f, "%ld", &queue) != 1) queue = 16384;
    fclose(f);
  }
  if (queue > 100000) GTEST_SKIP() << "event queue of " << queue << " entries";
  const fs::path decoy = Host("decoy");
  fs::create_directory(decoy);
  const FirstWatchElsewhere elsewhere(decoy);
  EXPECT_EQ(ResolvePath("D:\\Pedidos\\VELDOR\\X.XML").missing, 1u);  // its watch is on the decoy
  // The queue fills up, and the watch ends behind it.
  for (long i = 0; i <= queue; ++i) MakeFileOutside(decoy / ("n" + std::to_string(i)));
  fs::remove_all(decoy);
  EXPECT_EQ(ResolvePath("D:\\Pedidos\\VELDOR\\X.XML").missing, 1u);  // reads it again
  MakeFileOutside(Host("d/Pedidos/VELDOR/nova.txt"));
  EXPECT_EQ(fs::path(ResolvePath("D:\\Pedidos\\VELDOR\\NOVA.TXT").path).filename(), "nova.txt");
}

// Reports every file's times in whole seconds, as a file system whose clock
// counts seconds does: a change within the second a folder was read in
// leaves the folder's time as it was.
class WholeSecondTimes : public FsCallsWrapper {
 public:
  WholeSecondTimes() : FsCallsWrapper(&CurrentFsCalls()), previous_(&CurrentFsCalls()) { SetFsCalls(this); }
  ~WholeSecondTimes() override { SetFsCalls(previous_); }
  WholeSecondTimes(const WholeSecondTimes&) = delete;
  WholeSecondTimes& operator=(const WholeSecondTimes&) = delete;
  int Stat(const char* path, struct stat* st) override {
    const int result = FsCallsWrapper::Stat(path, st);
    if (result == 0) st->st_mtim.tv_nsec = st->st_ctim.tv_nsec = 0;
    return result;
  }

 private:
  FsCalls* previous_;
};

// In a folder without a watch, on such a file system, another program makes
// a name right after each reading, mostly in the same second: every lookup
// after it finds the name.
TEST_F(ResolveTest, ChangeToAnUnwatchedFolderInTheSecondOfItsReadingIsSeen) {
  fs::create_directory(Host("d/Pedidos/Segundos"));
  const ScopedIndexLimits limits(Unwatched());
  const WholeSecondTimes whole_seconds;
  int misses = 0;
  for (int i = 0; i < 20; ++i) {
    const std::string win = "D:\\Pedidos\\Segundos\\LOTE" + std::to_string(i) + ".XML";
    EXPECT_EQ(ResolvePath(win).missing, 1u);
    MakeFileOutside(Host("d/Pedidos/Segundos/lote" + std::to_string(i) + ".xml"));
    if (ResolvePath(win).missing != 0) ++misses;
  }
  EXPECT_EQ(misses, 0);
}

// A folder another request has reserved and not made yet is missing, under
// the reserved name: a creation below it makes it first instead of failing.
TEST_F(ResolveTest, FolderAnotherRequestIsMakingIsMadeBelowIt) {
  NewName other("D:\\Novo");
  ASSERT_FALSE(other.exists());
  for (const auto& [win, host, missing] : {std::tuple{"D:\\NOVO", "d/Novo", 1u},
                                           std::tuple{"D:\\NOVO\\Sub", "d/Novo/Sub", 2u},
                                           std::tuple{"D:\\novo\\Sub\\X", "d/Novo/Sub/X", 3u}}) {
    const ResolvedPath resolved = ResolvePath(win);
    EXPECT_EQ(Relative(resolved.path), host) << win;
    EXPECT_EQ(resolved.missing, missing) << win;
    EXPECT_TRUE(resolved.drive_exists) << win;
  }
  EXPECT_TRUE(ForceDirectories("D:\\novo\\Sub"));
  EXPECT_EQ(Names("d"), (std::vector<std::string>{"Fora", "Novo", "Pedidos"}));
  EXPECT_EQ(Names("d/Novo"), std::vector<std::string>{"Sub"});
  // The reserving request then finds its folder made.
  EXPECT_TRUE(ForceDirectories("D:\\Novo"));
  other.Commit();
}

// Each round, sixteen threads make the same new folder and a file in it, each
// in a letter case of its own; on later rounds one or two folders above it are
// missing too. Every creation succeeds and makes one entry per name.
class ConcurrentCreationTest : public ResolveTest,
                               public ::testing::WithParamInterface<vok_test::FsPaths> {};
INSTANTIATE_TEST_SUITE_P(FileSystems, ConcurrentCreationTest, vok_test::kBothFsPaths,
                         vok_test::FsPathsName);

TEST_P(ConcurrentCreationTest, CaseVariantsMakeOneEntryAndAllSucceed) {
  const vok_test::ScopedFsPaths paths(GetParam());
  for (int round = 0; round < 30; ++round) {
    const std::string n = std::to_string(round);
    const std::vector<std::string> parts =
        round % 3 == 0   ? std::vector<std::string>{"Pedidos", "R" + n}
        : round % 3 == 1 ? std::vector<std::string>{"N" + n, "R" + n}
                         : std::vector<std::string>{"N" + n, "M" + n, "R" + n};
    std::string folder = "D:";
    for (const std::string& part : parts) folder += "\\" + part;
    std::atomic<int> failed_folders{0};
    std::atomic<int> failed_files{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
      threads.emplace_back([&, t] {
        std::string name = folder + "\\lote.dwl";
        for (size_t i = 0; i < name.size(); ++i) {
          if (((t >> (i % 4)) & 1) != 0) name[i] = static_cast<char>(std::toupper(name[i]));
        }
        if (!ForceDirectories(name.substr(0, name.rfind('\\')))) {
          failed_folders.fetch_add(1);
          return;
        }
        try {
          WriteFileReplacing(name, "x");
        } catch (const FileCreateError& e) {
          // Two replacements of one file at once: one of them may meet the
          // other; nothing else fails.
          if (e.code() != kErrorSharingViolation) failed_files.fetch_add(1);
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failed_folders.load(), 0) << folder;
    EXPECT_EQ(failed_files.load(), 0) << folder;
    // One entry per name, down to the file.
    std::string host = "d";
    for (const std::string& part : parts) {
      std::vector<std::string> found;
      for (const std::string& entry : Names(host)) {
        if (CaseKey(entry) == CaseKey(part)) found.push_back(entry);
      }
      ASSERT_EQ(found.size(), 1u) << host << " for " << part;
      host += "/" + found[0];
    }
    EXPECT_EQ(Names(host).size(), 1u) << host;
  }
}


// ---- The view of paths: answers kept while the watches report no change ----

// What another program does between two requests is seen by the second,
// however the path was answered before: a folder and a file made (in another
// case), the file removed, a folder put in its place.
TEST_F(ResolveTest, ViewSeesEveryChangeMadeBeforeARequest) {
  const std::string win = "D:\\Pedidos\\NOVA\\LOTE.XML";
  const struct {
    const char* name;
    void (*change)(const fs::path& store);
    bool file;
    const char* host;  // relative to the drive root
    size_t missing;
  } steps[] = {
      {"nothing yet", [](const fs::path&) {}, false, "d/Pedidos/NOVA/LOTE.XML", 2},
      {"folder made", [](const fs::path& s) { fs::create_directory(s); }, false, "d/Pedidos/nova/LOTE.XML", 1},
      {"file made", [](const fs::path& s) { MakeFileOutside(s / "lote.xml"); }, true, "d/Pedidos/nova/lote.xml", 0},
      {"file removed", [](const fs::path& s) { fs::remove(s / "lote.xml"); }, false, "d/Pedidos/nova/LOTE.XML", 1},
      {"folder in its place", [](const fs::path& s) { fs::create_directory(s / "LOTE.XML"); }, false,
       "d/Pedidos/nova/LOTE.XML", 0},
      {"store renamed away", [](const fs::path& s) { fs::rename(s, s.parent_path() / "velha"); }, false,
       "d/Pedidos/NOVA/LOTE.XML", 2},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change(Host("d/Pedidos/nova"));
    for (int request = 0; request < 2; ++request) {  // the second from the view
      const RequestView view;
      EXPECT_EQ(FileExists(win), step.file);
      const ResolvedPath r = ResolvePath(win);
      EXPECT_EQ(Relative(r.path), step.host);
      EXPECT_EQ(r.missing, step.missing);
    }
  }
}

// A request's own change is seen by its own next look, without waiting for
// the next request.
TEST_F(ResolveTest, ViewSeesTheRequestsOwnChanges) {
  const std::string win = "D:\\Pedidos\\PROPRIA\\LOTE.XML";
  const RequestView view;
  EXPECT_FALSE(FileExists(win));
  ASSERT_TRUE(ForceDirectories("D:\\Pedidos\\PROPRIA"));
  EXPECT_EQ(ResolvePath(win).missing, 1u);
  ASSERT_TRUE(ForceDirectories("D:\\Pedidos\\OUTRA"));
  WriteFileReplacing(win, "batch");
  DrainFolderEvents();  // the making reported, so that the view keeps what follows
  EXPECT_TRUE(FileExists(win));
  // Into another folder: the name leaves this one, and only the rename says so.
  ASSERT_EQ(RenameNoReplace(win, "D:\\Pedidos\\OUTRA\\LOTE.OK"), 0);
  EXPECT_FALSE(FileExists(win));
  EXPECT_TRUE(FileExists("D:\\Pedidos\\outra\\lote.ok"));
}

// Behind a symbolic link lie folders no watch covers: a change there is seen
// all the same.
TEST_F(ResolveTest, ViewLooksAgainBehindALink) {
  const std::string win = "D:\\Pedidos\\elo\\Sub\\g.txt";
  EXPECT_FALSE(FileExists(win));
  MakeFileOutside(Host("d/Fora/Sub/g.txt"));
  EXPECT_TRUE(FileExists(win));
}

}  // namespace
}  // namespace platform

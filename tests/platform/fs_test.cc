#include "platform/fs.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/config.h"
#include "platform/errors.h"
#include "platform/fs_calls.h"
#include "platform/mount_refusals.h"
#include "platform/temporaries.h"
#include "platform/win_error.h"
#include "tests/support/fake_ecb.h"
#include "tests/support/fs_paths.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class FsTest : public ::testing::Test {
 protected:
  // Members are built before this body runs, so the configuration is copied after drive_ exists,
  // and everything in it but the sync setting is kept.
  FsTest() {
    // Syncs on: the durable paths are the ones under test.
    Config config = GetConfig();
    config.sync = true;
    SetConfig(config);
  }

  // The names in a host folder, hidden ones included.
  std::vector<std::string> HostNames(std::string_view win_folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(drive_.Host(win_folder))) {
      names.push_back(e.path().filename().string());
    }
    // A directory iterator gives names in no particular order; sorting lets the tests compare with
    // a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }

  vok_test::TempDrive drive_;
};

// Gives the code carried by the IoError that fn throws, or 0 when it throws nothing. An exception
// of another type passes through and fails the test.
template <typename Fn>
int IoErrorCode(Fn fn) {
  try {
    fn();
  } catch (const IoError& e) {
    return e.code();
  }
  return 0;
}

// Catches only E and types derived from it, so a matching text also proves the exception's type.
// The text for "nothing thrown" matches no expected message.
template <typename E, typename Fn>
std::string Message(Fn fn) {
  try {
    fn();
  } catch (const E& e) {
    return e.what();
  }
  return "<no error>";
}

TEST_F(FsTest, ListFolderOrdersByUpperCasedNameAndSkipsHidden) {
  // Host names are UTF-8 but are listed in Windows-1252, so the Chinese character comes back as
  // "?". Upper-casing decides where "_x" goes: "_" is 0x5F, after "Z" (0x5A) but before "a"
  // (0x61), so lower-cased names would put it ahead of the letters.
  for (const char* name : {"b.xml", "A.xml", "a.XML", "_x", "Z", "\xC3\xA9t\xC3\xA9", ".hidden",
                           "E", "\xE4\xB8\xAD.xml"}) {
    drive_.WriteFile(std::string("D:\\s\\") + name, "x");
  }
  fs::create_directory(drive_.Host("D:\\s\\Sub"));
  fs::create_directory(drive_.Host("D:\\s\\.git"));
  ASSERT_EQ(mkfifo(drive_.Host("D:\\s\\pipe").c_str(), 0600), 0);
  // Relative targets are resolved from the link's own folder, so "Sub" is the folder made above. A
  // link takes the kind of its target, and one without a target is listed as kOther instead of
  // being dropped.
  fs::create_symlink("Sub", drive_.Host("D:\\s\\link"));
  fs::create_symlink("missing", drive_.Host("D:\\s\\dangling"));

  struct Expected {
    std::string name;
    EntryKind kind;
    bool is_link;
  } expected[] = {
      {"?.xml", EntryKind::kFile, false},
      {"A.xml", EntryKind::kFile, false},
      {"a.XML", EntryKind::kFile, false},
      {"b.xml", EntryKind::kFile, false},
      {"dangling", EntryKind::kOther, true},
      {"E", EntryKind::kFile, false},
      {"link", EntryKind::kFolder, true},
      {"pipe", EntryKind::kOther, false},
      {"Sub", EntryKind::kFolder, false},
      {"Z", EntryKind::kFile, false},
      {"_x", EntryKind::kFile, false},
      {"\xE9t\xE9", EntryKind::kFile, false},
  };
  const std::vector<FolderEntry> entries = ListFolder("D:\\s");
  // The loop indexes both lists with one counter, so a difference in length has to stop the test
  // first.
  ASSERT_EQ(entries.size(), std::size(expected));
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].name, expected[i].name) << i;
    EXPECT_EQ(entries[i].kind, expected[i].kind) << expected[i].name;
    EXPECT_EQ(entries[i].is_link, expected[i].is_link) << expected[i].name;
  }
}

// Counts what a packed listing takes and gives back; refuses past `limit`.
class CountingMemory final : public ListingMemory {
 public:
  explicit CountingMemory(size_t limit = SIZE_MAX) : limit_(limit) {}
  void Take(size_t bytes) override {
    if (held_ + bytes > limit_) throw OutOfMemoryError();
    held_ += bytes;
  }
  void Give(size_t bytes) noexcept override { held_ -= bytes; }
  size_t held() const { return held_; }

 private:
  size_t limit_;
  size_t held_ = 0;
};

TEST_F(FsTest, PackedListingHoldsWhatListFolderGivesWithinItsMemory) {
  for (const char* name : {"b.xml", "A.xml", "a.XML", "_x", "Z", "\xC3\xA9t\xC3\xA9", ".hidden", "E",
                           "\xE4\xB8\xAD.xml"}) {
    drive_.WriteFile(std::string("D:\\s\\") + name, "x");
  }
  // Names alike but for case, outside ASCII (each keeps its host name beside
  // it, which orders them), long and of many lengths so that many meet the
  // end of a block.
  for (int i = 0; i < 1500; ++i) {
    const std::string tail = std::string(150 + i % 37, 'x') + std::to_string(i);
    drive_.WriteFile("D:\\s\\PEDIDO\xC3\x87\xC3\x83O" + tail, "");
    drive_.WriteFile("D:\\s\\pedido\xC3\xA7\xC3\xA3o" + tail, "");
  }
  fs::create_directory(drive_.Host("D:\\s\\Sub"));
  fs::create_symlink("Sub", drive_.Host("D:\\s\\link"));

  const std::vector<FolderEntry> expected = ListFolder("D:\\s");
  CountingMemory memory;
  {
    const Folder folder = Folder::Open("D:\\s");
    const PackedEntries packed = folder.ListPacked(memory);
    ASSERT_EQ(packed.size(), expected.size());
    for (size_t i = 0; i < packed.size(); ++i) {
      EXPECT_EQ(packed.name(i), expected[i].name) << i;
      EXPECT_EQ(packed.kind(i), expected[i].kind) << expected[i].name;
      EXPECT_EQ(packed.is_link(i), expected[i].is_link) << expected[i].name;
    }
    EXPECT_GT(memory.held(), 0u);
  }
  EXPECT_EQ(memory.held(), 0u);

  // Refused half-way: nothing stays held.
  CountingMemory small(256 << 10);
  EXPECT_THROW(Folder::Open("D:\\s").ListPacked(small), OutOfMemoryError);
  EXPECT_EQ(small.held(), 0u);
}

TEST_F(FsTest, ListFolderFailures) {
  drive_.WriteFile("D:\\file", "x");
  fs::create_directories(drive_.Host("D:\\locked"));
  struct Case {
    std::string_view folder;
    int error;
  } cases[] = {
      {"D:\\missing", 3}, {"D:\\missing\\deeper", 3}, {"D:\\file", 3},
      {"", 3},            {"D:\\a*b", 123},
  };
  // A file named as the folder gives 3, the same as a missing folder; a wildcard is refused as a
  // bad name with 123.
  for (const Case& c : cases) {
    EXPECT_EQ(IoErrorCode([&] { ListFolder(c.folder); }), c.error) << c.folder;
  }
  EXPECT_TRUE(ListFolder("D:\\locked").empty());
  // Root is not held back by permission bits, so the denied case can only be provoked as another
  // user.
  if (geteuid() != 0) {
    fs::permissions(drive_.Host("D:\\locked"), fs::perms::none);
    EXPECT_EQ(IoErrorCode([&] { ListFolder("D:\\locked"); }), 5);
  }
}

TEST_F(FsTest, FileExistsAndForceDirectories) {
  drive_.WriteFile("D:\\a\\f", "x");
  EXPECT_TRUE(FileExists("D:\\a\\f"));
  EXPECT_FALSE(FileExists("D:\\a"));
  EXPECT_FALSE(FileExists("D:\\a\\g"));
  EXPECT_FALSE(FileExists("D:\\a\\f?"));

  // Creation stops at the drive: a drive that does not exist is not made.
  EXPECT_FALSE(ForceDirectories("E:\\one\\two\\three"));
  EXPECT_FALSE(fs::exists(drive_.Host("E:\\")));
  fs::create_directory(drive_.Host("E:\\"));
  EXPECT_TRUE(ForceDirectories("E:\\one\\two\\three"));
  EXPECT_TRUE(fs::is_directory(drive_.Host("E:\\one\\two\\three")));
  // Asking again for a tree that already exists succeeds, so callers need not test for it first.
  EXPECT_TRUE(ForceDirectories("E:\\one\\two\\three"));
  EXPECT_FALSE(ForceDirectories("D:\\a\\f\\below"));  // a file on the way
  // An existing file at the final name does not count as the folder asked for.
  EXPECT_FALSE(ForceDirectories("D:\\a\\f"));
  EXPECT_FALSE(ForceDirectories("D:\\a|b"));
  EXPECT_FALSE(ForceDirectories(""));
}

// Notes every folder made and every folder synced, relative to the drive
// root, in the order they happen; `made_first`, when set, is made by
// "another request" inside the mkdir call, after this one found it missing.
class FolderCalls : public FsCallsWrapper {
 public:
  FolderCalls(const fs::path& root, std::string made_first)
      : FsCallsWrapper(&CurrentFsCalls()), previous_(&CurrentFsCalls()), root_(fs::canonical(root)),
        made_first_(std::move(made_first)) {
    SetFsCalls(this);
  }
  ~FolderCalls() override { SetFsCalls(previous_); }
  FolderCalls(const FolderCalls&) = delete;
  FolderCalls& operator=(const FolderCalls&) = delete;
  int Mkdir(const char* path, mode_t mode) override {
    const std::string name = Relative(path);
    if (name == made_first_) FsCallsWrapper::Mkdir(path, mode);
    calls.push_back("mkdir " + name);
    return FsCallsWrapper::Mkdir(path, mode);
  }
  int SyncFolder(int fd) override {
    calls.push_back("sync " + Relative(fs::read_symlink("/proc/self/fd/" + std::to_string(fd))));
    return FsCallsWrapper::SyncFolder(fd);
  }
  std::vector<std::string> calls;

 private:
  std::string Relative(const fs::path& path) const { return path.lexically_relative(root_).string(); }
  FsCalls* previous_;
  fs::path root_;
  std::string made_first_;
};

// A new folder's name is synced into its parent before anything is made in
// it, so that a batch synced below cannot outlast its folder; so is one
// that another request made between the look and the mkdir, whose maker may
// not have synced it yet.
TEST_F(FsTest, ForceDirectoriesSyncsEachFolderItFindsMissingIntoItsParent) {
  struct Case {
    const char* what;
    std::string made_first;
  } cases[] = {
      {"made here", ""},
      {"made by another request after the look", "d/Lojas/L1"},
      {"its last folder made by another request", "d/Lojas/L1/Sub"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(drive_.Host("D:\\Lojas"));
    fs::create_directory(drive_.Host("D:\\Lojas"));
    FolderCalls calls(drive_.root(), c.made_first);
    ASSERT_TRUE(ForceDirectories("D:\\Lojas\\L1\\Sub"));
    EXPECT_TRUE(fs::is_directory(drive_.Host("D:\\Lojas\\L1\\Sub")));
    EXPECT_EQ(calls.calls, (std::vector<std::string>{"mkdir d/Lojas/L1", "sync d/Lojas", "mkdir d/Lojas/L1/Sub",
                                                     "sync d/Lojas/L1"}));
  }
}

TEST_F(FsTest, WriteFileReplacingReplacesAndLeavesNoTemporary) {
  ASSERT_TRUE(ForceDirectories("D:\\Pedidos\\VELDOR"));
  WriteFileReplacing("D:\\Pedidos\\VELDOR\\a.dwl", "first");
  // The length of 9 counts the zero byte and the line end, both of which must reach the disk
  // unchanged. It also overwrites the first write, so a passing read proves the replacement.
  WriteFileReplacing("D:\\Pedidos\\VELDOR\\a.dwl", std::string("se\0cond\r\n", 9));
  EXPECT_EQ(drive_.ReadFile("D:\\Pedidos\\VELDOR\\a.dwl"), std::string("se\0cond\r\n", 9));
  WriteFileReplacing("D:\\Pedidos\\VELDOR\\empty.dwl", "");
  EXPECT_EQ(drive_.ReadFile("D:\\Pedidos\\VELDOR\\empty.dwl"), "");
  EXPECT_EQ(HostNames("D:\\Pedidos\\VELDOR"), (std::vector<std::string>{"a.dwl", "empty.dwl"}));

  // Linux file systems commonly allow 255 bytes in a name. With 250 used, even the shortest
  // counted suffix, "-1.tmp", would bring the temporary to 256, so its name cannot simply be the
  // full target name plus a suffix.
  const std::string long_name(250, 'n');
  WriteFileReplacing("D:\\Pedidos\\VELDOR\\" + long_name, "x");
  EXPECT_EQ(drive_.ReadFile("D:\\Pedidos\\VELDOR\\" + long_name), "x");
}

TEST_F(FsTest, WriteFileReplacingFailuresLeaveNothing) {
  ASSERT_TRUE(ForceDirectories("D:\\dir\\sub"));
  struct Case {
    std::string_view path;
    std::string_view message;
  } cases[] = {
      {"D:\\missing\\a.dwl",
       "Cannot create file \"D:\\missing\\a.dwl\". The system cannot find the path specified"},
      {"D:\\dir\\a<b.dwl",
       "Cannot create file \"D:\\dir\\a<b.dwl\". The filename, directory name, or volume label "
       "syntax is incorrect"},
      {"D:\\dir\\sub", "Cannot create file \"D:\\dir\\sub\". Access is denied"},
  };
  // The three rows fail for different reasons: no parent folder, a forbidden character, and a
  // folder already holding the name. The message quotes the Windows path as it was given, never
  // the host path.
  for (const Case& c : cases) {
    EXPECT_EQ(Message<FileCreateError>([&] { WriteFileReplacing(c.path, "x"); }), c.message)
        << c.path;
  }
  EXPECT_EQ(HostNames("D:\\dir"), std::vector<std::string>{"sub"});
  EXPECT_FALSE(fs::exists(drive_.Host("D:\\missing")));

  if (geteuid() != 0) {
    // Without write permission the folder can still be entered and listed, so the failure comes
    // from creating an entry and not from finding the folder.
    fs::permissions(drive_.Host("D:\\dir"), fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(Message<FileCreateError>([] { WriteFileReplacing("D:\\dir\\a.dwl", "x"); }),
              "Cannot create file \"D:\\dir\\a.dwl\". Access is denied");
    fs::permissions(drive_.Host("D:\\dir"), fs::perms::owner_all);
    EXPECT_EQ(HostNames("D:\\dir"), std::vector<std::string>{"sub"});
  }
}

TEST_F(FsTest, WriteFileReplacingFailingMidWriteKeepsTheOldFile) {
  drive_.WriteFile("D:\\dir\\a.dwl", "old");
  // A file-size limit makes the write fail after its first bytes.
  signal(SIGXFSZ, SIG_IGN);
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // Only the soft limit is lowered, because an unprivileged process could not raise the hard one
  // again. Of the 100 bytes at most 16 fit, so the write breaks off partway.
  small.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string message =
      Message<FileCreateError>([] { WriteFileReplacing("D:\\dir\\a.dwl", std::string(100, 'n')); });
  // The limit applies to the whole process, so it is lifted before the checks below, whose own
  // output could otherwise be cut when it goes to a file.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, SIG_DFL);

  EXPECT_EQ(message, "Cannot create file \"D:\\dir\\a.dwl\". " + WinErrorText(223));
  EXPECT_EQ(drive_.ReadFile("D:\\dir\\a.dwl"), "old");
  EXPECT_EQ(HostNames("D:\\dir"), std::vector<std::string>{"a.dwl"});
}

// A temporary's name can be taken by one left before a restart by a process
// with this one's id: the write through a named temporary takes the next name.
TEST_F(FsTest, NamedTemporaryWriteSkipsATakenName) {
  ASSERT_TRUE(ForceDirectories("D:\\s"));
  vok_test::ScopedFsPaths fallbacks(vok_test::FsPaths::kFallbacks);
  // Names are counted: the write's is the one after this.
  const std::string probe = TemporaryName(drive_.Host("D:\\s").string(), "a.dwl");
  // The count stands after the last dash, since the folder path may hold dashes of its own. If the
  // probe ends in "-7.tmp", stoul stops at the dot and reads 7, and the file planted as taken ends
  // in "-8.tmp".
  const size_t dash = probe.rfind('-');
  const fs::path taken = probe.substr(0, dash + 1) +
                         std::to_string(std::stoul(probe.substr(dash + 1)) + 1) + ".tmp";
  { std::ofstream(taken) << "left"; }

  WriteFileReplacing("D:\\s\\a.dwl", "new");
  EXPECT_EQ(drive_.ReadFile("D:\\s\\a.dwl"), "new");
  std::ifstream in(taken);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "left");
  // The only temporary left is the planted one: the write neither removed it nor left its own
  // behind.
  EXPECT_EQ(HostNames("D:\\s"), (std::vector<std::string>{taken.filename().string(), "a.dwl"}));
}

TEST_F(FsTest, RenameNoReplace) {
  drive_.WriteFile("D:\\s\\a.dwl", "pending");
  drive_.WriteFile("D:\\s\\b.xml", "confirmed");
  // A refused rename is reported by its return value, not by an exception, and both files keep
  // their content.
  EXPECT_EQ(RenameNoReplace("D:\\s\\a.dwl", "D:\\s\\b.xml"), kErrorAlreadyExists);
  EXPECT_EQ(drive_.ReadFile("D:\\s\\a.dwl"), "pending");
  EXPECT_EQ(drive_.ReadFile("D:\\s\\b.xml"), "confirmed");

  EXPECT_EQ(RenameNoReplace("D:\\s\\a.dwl", "D:\\s\\a.xml"), 0);
  EXPECT_EQ(drive_.ReadFile("D:\\s\\a.xml"), "pending");
  EXPECT_FALSE(fs::exists(drive_.Host("D:\\s\\a.dwl")));

  struct Case {
    std::string_view from;
    std::string_view to;
    int error;
  } cases[] = {
      {"D:\\s\\a.dwl", "D:\\s\\c.xml", kErrorFileNotFound},
      {"D:\\none\\a.dwl", "D:\\s\\c.xml", kErrorPathNotFound},
      {"D:\\s\\a.xml\\x", "D:\\s\\c.xml", kErrorPathNotFound},  // a file on the way
      {"D:\\s\\a.xml", "D:\\none\\c.xml", kErrorPathNotFound},
      {"D:\\s\\a?.xml", "D:\\s\\c.xml", kErrorInvalidName},
      {"D:\\s\\a.xml", "D:\\s\\c|.xml", kErrorInvalidName},
      {"D:\\s\\a.xml", "D:\\s\\a.xml", 0},  // onto its own name
  };
  // By now a.dwl has been renamed, so the first row asks for a missing file in a folder that
  // exists, which has a different code from a missing folder. A rename onto the same name
  // succeeds, although the target exists.
  for (const Case& c : cases) {
    EXPECT_EQ(RenameNoReplace(c.from, c.to), c.error) << c.from << " -> " << c.to;
  }
  EXPECT_EQ(drive_.ReadFile("D:\\s\\a.xml"), "pending");
}

// A file system without the no-replace rename and without unnamed files, as
// the shared volume is, that counts how often it is asked for each. In force
// for its lifetime.
class CountedRefusals : public FsCallsWrapper {
 public:
  CountedRefusals() : FsCallsWrapper(HostFsCalls()) { SetFsCalls(this); }
  ~CountedRefusals() override { SetFsCalls(nullptr); }
  int OpenUnnamed(const char*, int, mode_t) override {
    ++unnamed_asked;
    errno = EOPNOTSUPP;
    return -1;
  }
  int RenameNoReplace(const char*, const char*) override {
    ++rename_asked;
    errno = EINVAL;
    return -1;
  }
  std::atomic<int> unnamed_asked{0};
  std::atomic<int> rename_asked{0};
};

// The mount is asked for each once; every upload and confirmation after that
// takes the fallback at once, with the outcomes it always had.
TEST_F(FsTest, MountThatRefusesIsAskedOnce) {
  ASSERT_TRUE(ForceDirectories("D:\\s\\A"));
  ASSERT_TRUE(ForceDirectories("D:\\s\\B"));
  CountedRefusals volume;
  for (const std::string folder : {"D:\\s\\A\\", "D:\\s\\B\\"}) {  // two folders of one mount
    for (const std::string name : {"1", "2", "3"}) {
      WriteFileReplacing(folder + name + ".dwl", name);
      EXPECT_EQ(RenameNoReplace(folder + name + ".dwl", folder + name + ".xml"), 0) << folder << name;
    }
  }
  EXPECT_EQ(volume.unnamed_asked, 1);
  EXPECT_EQ(volume.rename_asked, 1);
  EXPECT_TRUE(AnyMountRefusal());

  struct Case {
    std::string_view what;
    std::string stem;  // of the batch's names in D:\s\A
    std::function<int()> confirm;
    int error;
    std::string_view confirmed;  // the content under the confirmed name afterwards
  } cases[] = {
      {"a confirmed file is never replaced", "1",
       [] {
         WriteFileReplacing("D:\\s\\A\\1.dwl", "again");
         return RenameNoReplace("D:\\s\\A\\1.dwl", "D:\\s\\A\\1.xml");
       },
       kErrorAlreadyExists, "1"},
      {"a rename cut off between link and unlink is finished", "4",
       [&] {
         WriteFileReplacing("D:\\s\\A\\4.dwl", "4");
         fs::create_hard_link(drive_.Host("D:\\s\\A\\4.dwl"), drive_.Host("D:\\s\\A\\4.xml"));
         return RenameNoReplace("D:\\s\\A\\4.dwl", "D:\\s\\A\\4.xml");
       },
       0, "4"},
      {"through an open folder", "5",
       [] {
         WriteFileReplacing("D:\\s\\A\\5.dwl", "5");
         return Folder::Open("D:\\s\\A").RenameNoReplace("5.dwl", "5.xml");
       },
       0, "5"},
      {"a missing pending file", "6",
       [] { return RenameNoReplace("D:\\s\\A\\6.dwl", "D:\\s\\A\\6.xml"); }, kErrorFileNotFound,
       "<absent>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.confirm(), c.error) << c.what;
    EXPECT_EQ(drive_.ReadFile("D:\\s\\A\\" + c.stem + ".xml"), c.confirmed) << c.what;
  }
  EXPECT_EQ(HostNames("D:\\s\\A"),
            (std::vector<std::string>{"1.dwl", "1.xml", "2.xml", "3.xml", "4.xml", "5.xml"}));
  EXPECT_EQ(HostNames("D:\\s\\B"), (std::vector<std::string>{"1.xml", "2.xml", "3.xml"}));
  EXPECT_EQ(volume.unnamed_asked, 1);
  EXPECT_EQ(volume.rename_asked, 1);
}

// Of several confirmations of one batch at once, on a mount known to refuse
// the no-replace rename, exactly one wins and the batch is whole.
TEST_F(FsTest, ConfirmationsAtOnceOnARefusingMountGiveOneWinner) {
  ASSERT_TRUE(ForceDirectories("D:\\s"));
  CountedRefusals volume;
  WriteFileReplacing("D:\\s\\first.dwl", "x");
  ASSERT_EQ(RenameNoReplace("D:\\s\\first.dwl", "D:\\s\\first.xml"), 0);  // the mount learnt
  constexpr int kBatches = 40;
  constexpr int kConfirmations = 6;
  for (int batch = 0; batch < kBatches; ++batch) {
    const std::string stem = "D:\\s\\b" + std::to_string(batch);
    WriteFileReplacing(stem + ".dwl", stem);
    std::atomic<int> winners{0};
    std::vector<std::thread> devices;
    for (int i = 0; i < kConfirmations; ++i) {
      devices.emplace_back([&] {
        if (RenameNoReplace(stem + ".dwl", stem + ".xml") == 0) ++winners;
      });
    }
    for (auto& device : devices) device.join();
    EXPECT_EQ(winners, 1) << stem;
    EXPECT_EQ(drive_.ReadFile(stem + ".xml"), stem);
    EXPECT_EQ(drive_.ReadFile(stem + ".dwl"), "<absent>");
  }
  EXPECT_EQ(volume.rename_asked, 1);
}

// A refusal another mount gave changes nothing for a mount that has the
// no-replace rename and unnamed files: it is still asked, and they are used.
TEST_F(FsTest, ARefusalElsewhereLeavesTheFastPaths) {
  ASSERT_TRUE(ForceDirectories("D:\\s"));
  struct Counted : FsCallsWrapper {
    Counted() : FsCallsWrapper(HostFsCalls()) { SetFsCalls(this); }
    ~Counted() override { SetFsCalls(nullptr); }
    int OpenUnnamed(const char* folder, int flags, mode_t mode) override {
      ++unnamed;
      return FsCallsWrapper::OpenUnnamed(folder, flags, mode);
    }
    int RenameNoReplace(const char* from, const char* to) override {
      ++renames;
      return FsCallsWrapper::RenameNoReplace(from, to);
    }
    int Link(const char* from, const char* to) override {
      ++links;
      return FsCallsWrapper::Link(from, to);
    }
    int unnamed = 0, renames = 0, links = 0;
  } local;
  struct stat st;
  ASSERT_EQ(stat(drive_.Host("D:\\s").c_str(), &st), 0);
  RememberMountRefusal(st.st_dev + 1, Refusal::kRenameNoReplace);
  RememberMountRefusal(st.st_dev + 1, Refusal::kUnnamedFile);
  for (const std::string stem : {"D:\\s\\a", "D:\\s\\b"}) {
    WriteFileReplacing(stem + ".dwl", stem);
    EXPECT_EQ(RenameNoReplace(stem + ".dwl", stem + ".xml"), 0) << stem;
  }
  EXPECT_EQ(local.unnamed, 2);
  EXPECT_EQ(local.renames, 2);
  EXPECT_EQ(local.links, 0);
  EXPECT_EQ(HostNames("D:\\s"), (std::vector<std::string>{"a.xml", "b.xml"}));
}

// On a volume every path walked asks again about each folder on the way: on
// a mount that lacks unnamed files and the no-replace rename, the upload's and
// the confirmation's name changes name their files through the folder's
// descriptor, walked to once.
TEST_F(FsTest, NameChangesGoThroughTheFolder) {
  ASSERT_TRUE(ForceDirectories("D:\\s"));
  struct Paths : CountedRefusals {
    int Rename(const char* from, const char* to) override {
      seen.push_back(std::string(from) + " " + to);
      return CountedRefusals::Rename(from, to);
    }
    int Link(const char* from, const char* to) override {
      seen.push_back(std::string(from) + " " + to);
      return CountedRefusals::Link(from, to);
    }
    int Unlink(const char* path) override {
      seen.push_back(path);
      return CountedRefusals::Unlink(path);
    }
    std::vector<std::string> seen;
  } volume;
  WriteFileReplacing("D:\\s\\a.dwl", "a");  // the mount learns what it lacks
  ASSERT_EQ(RenameNoReplace("D:\\s\\a.dwl", "D:\\s\\a.xml"), 0);
  volume.seen.clear();
  WriteFileReplacing("D:\\s\\b.dwl", "old");
  WriteFileReplacing("D:\\s\\b.dwl", "new");
  ASSERT_EQ(RenameNoReplace("D:\\s\\b.dwl", "D:\\s\\b.xml"), 0);
  EXPECT_EQ(drive_.ReadFile("D:\\s\\b.xml"), "new");
  ASSERT_EQ(volume.seen.size(), 4u);  // two renames, the link, the unlink
  for (const std::string& call : volume.seen) {
    EXPECT_TRUE(call.starts_with("/proc/self/fd/")) << call;
    EXPECT_EQ(call.find(drive_.root().string()), std::string::npos) << call;
  }
}

TEST_F(FsTest, OpenReadAndReadAll) {
  std::string content(200000, '\0');
  // As 7 is odd, the pattern runs through all 256 byte values, zero included, before it repeats. A
  // block that is lost or shifted shows up unless the shift is a multiple of 256.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  drive_.WriteFile("D:\\m\\big.bin", content);
  File file = File::OpenRead("D:\\m\\big.bin", ShareMode::kDenyWrite);
  char head[10];
  ASSERT_EQ(file.Read(head, sizeof head), sizeof head);
  EXPECT_EQ(std::string(head, 10), content.substr(0, 10));
  // ReadAll goes on from the current position, so after the 10 bytes above it returns the other
  // 199990. A later Read then gives 0, which marks the end and is no error.
  EXPECT_EQ(file.ReadAll(), content.substr(10));
  EXPECT_EQ(file.Read(head, sizeof head), 0u);

  File moved = std::move(file);
  // The moved-from object holds -1, which leaves the descriptor with one owner.
  EXPECT_EQ(file.fd(), -1);
  EXPECT_GE(moved.fd(), 0);
}

TEST_F(FsTest, OpenReadFailures) {
  drive_.WriteFile("D:\\m\\a.xml", "x");
  // Opening a pipe for reading normally waits for a writer. The table expects a refusal with 5, as
  // for a folder, so a plain blocking open would hang the test here.
  ASSERT_EQ(mkfifo(drive_.Host("D:\\m\\pipe").c_str(), 0600), 0);
  struct Case {
    std::string_view path;
    int error;
  } cases[] = {
      {"D:\\m\\none.xml", 2}, {"D:\\none\\a.xml", 3}, {"D:\\m\\a.xml\\x", 3},
      {"D:\\m", 5},           {"D:\\m\\pipe", 5},     {"D:\\m\\*.xml", 123},
      {"", 3},
  };
  for (const Case& c : cases) {
    try {
      File::OpenRead(c.path, ShareMode::kDenyWrite);
      ADD_FAILURE() << c.path << " opened";
    } catch (const FileOpenError& e) {
      EXPECT_EQ(e.code(), c.error) << c.path;
      EXPECT_EQ(std::string(e.what()),
                "Cannot open file \"" + std::string(c.path) + "\". " + WinErrorText(c.error));
    }
  }
}

TEST_F(FsTest, SharingRules) {
  drive_.WriteFile("D:\\m\\a.xml", "old");
  // Returns 0 when the file opens. The opened File is a temporary that is gone by the end of its
  // statement, so a successful probe leaves no lock to disturb the next one.
  auto open_error = [](ShareMode mode) {
    try {
      File::OpenRead("D:\\m\\a.xml", mode);
    } catch (const FileOpenError& e) {
      return e.code();
    }
    return 0;
  };
  {
    // The reader lives until its block ends, and that is what lets the exclusive open in the next
    // block succeed. While it lives, another reader is admitted, but an exclusive open, a
    // replacing write and a rename are all refused.
    File reader = File::OpenRead("D:\\m\\a.xml", ShareMode::kDenyWrite);
    EXPECT_EQ(open_error(ShareMode::kDenyWrite), 0);  // two readers at once
    EXPECT_EQ(open_error(ShareMode::kExclusive), kErrorSharingViolation);
    EXPECT_EQ(Message<FileCreateError>([] { WriteFileReplacing("D:\\m\\a.xml", "new"); }),
              "Cannot create file \"D:\\m\\a.xml\". " + WinErrorText(kErrorSharingViolation));
    EXPECT_EQ(RenameNoReplace("D:\\m\\a.xml", "D:\\m\\b.xml"), kErrorSharingViolation);
  }
  {
    // An exclusive holder shuts out both modes, even within the same process.
    File exclusive = File::OpenRead("D:\\m\\a.xml", ShareMode::kExclusive);
    EXPECT_EQ(open_error(ShareMode::kExclusive), kErrorSharingViolation);
    EXPECT_EQ(open_error(ShareMode::kDenyWrite), kErrorSharingViolation);
  }
  // Another program's lock counts the same.
  const int other = open(drive_.Host("D:\\m\\a.xml").c_str(), O_RDONLY);
  // flock locks belong to the open file and not to the process, so a second descriptor here
  // conflicts as another program's would. A shared lock is enough to refuse an exclusive open.
  ASSERT_EQ(flock(other, LOCK_SH), 0);
  EXPECT_EQ(open_error(ShareMode::kExclusive), kErrorSharingViolation);
  close(other);

  EXPECT_EQ(drive_.ReadFile("D:\\m\\a.xml"), "old");
  EXPECT_EQ(HostNames("D:\\m"), std::vector<std::string>{"a.xml"});
  // The same write and rename succeed once every holder is closed, which shows that the earlier
  // refusals came from the locks.
  WriteFileReplacing("D:\\m\\a.xml", "new");
  EXPECT_EQ(drive_.ReadFile("D:\\m\\a.xml"), "new");
  EXPECT_EQ(RenameNoReplace("D:\\m\\a.xml", "D:\\m\\b.xml"), 0);
}

TEST_F(FsTest, LastWriteTime) {
  drive_.WriteFile("D:\\m\\a.png", "x");
  // The two entries are the access and modification times, in that order.
  const timespec times[2] = {{1715335201, 500}, {1715335201, 500}};
  ASSERT_EQ(utimensat(AT_FDCWD, drive_.Host("D:\\m\\a.png").c_str(), times, 0), 0);
  const std::optional<timespec> written = LastWriteTime("D:\\m\\a.png");
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(written->tv_sec, 1715335201);
  // A folder, a missing file and an invalid name all give an empty result instead of an exception.
  EXPECT_FALSE(LastWriteTime("D:\\m").has_value());
  EXPECT_FALSE(LastWriteTime("D:\\m\\none.png").has_value());
  EXPECT_FALSE(LastWriteTime("D:\\m\\*.png").has_value());
}

}  // namespace
}  // namespace platform

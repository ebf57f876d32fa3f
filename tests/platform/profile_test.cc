#include "platform/profile.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "tests/support/fs_paths.h"
#include "tests/support/utf16.h"

namespace platform {
namespace {

// A file of every rule's cases, and the values it holds.
const std::string kSample =
      "; comment line\r\n"
      "Orphan=before any section\r\n"
      "[VOK.Mobile.VELDOR]\r\n"
      "PathXML=D:\\Pedidos\r\n"
      "[ VOK.FrameWork ]  trailing text\n"
      "  PathManuais  =  D:\\Suporte\\Manuais  \n"
      "\tPathImagens\t=\t\"D:\\Produtos\\Imagens\"\r"
      "DBSuporte='servidor:D:\\Dados\\SUPORTE.GDB'\r"
      "Quoted=\"open only\n"
      "Mixed=\"a'\n"
      "Inner=a \"b\" c\n"
      "Empty=\n"
      "Two==x\n"
      "  ; PathXML=commented out\n"
      "NoEquals\n"
      "Dup=first\n"
      "dup=second\n"
      "[lower.section]\n"
      "Key=lower\n"
      "[VOK.Mobile.S\xC3O JO\xC3O]\n"
      "PathXML=E:\\Lojas\n"
      "[vok.framework]\n"
      "Late=second section of that name\n"
      "[VOK.Mobile.A\xC7O\x8A]\n"       // every Windows-1252 letter has its case
      "Pre\xC7o=accented key\n";
struct SampleCase {
  std::string_view section;
  std::string_view key;
  std::string_view value;
};
const SampleCase kSampleCases[] = {
      {"VOK.Mobile.VELDOR", "PathXML", "D:\\Pedidos"},
      {"vok.mobile.veldor", "pathxml", "D:\\Pedidos"},
      {"VOK.FrameWork", "PathManuais", "D:\\Suporte\\Manuais"},
      {"VOK.FrameWork", "PathImagens", "D:\\Produtos\\Imagens"},
      {"VOK.FrameWork", "DBSuporte", "servidor:D:\\Dados\\SUPORTE.GDB"},
      {"VOK.FrameWork", "Quoted", "\"open only"},
      {"VOK.FrameWork", "Mixed", "\"a'"},
      {"VOK.FrameWork", "Inner", "a \"b\" c"},
      {"VOK.FrameWork", "Empty", ""},
      {"VOK.FrameWork", "Two", "=x"},
      {"VOK.FrameWork", "Dup", "first"},
      {"VOK.FrameWork", "NoEquals", ""},
      {"VOK.FrameWork", "Late", ""},      // only the first section of a name counts
      {"VOK.FrameWork", "PathXML", ""},   // keys stay in their section
      {"VOK.FrameWork", "; PathXML", ""},
      {"LOWER.SECTION", "KEY", "lower"},
      {"VOK.Mobile.s\xE3o Jo\xE3o", "PathXML", "E:\\Lojas"},  // accented letters fold too
      {"VOK.Mobile.SAO JOAO", "PathXML", ""},
      {"VOK.Mobile.X", "PathXML", ""},
      {"", "Orphan", ""},
      {"VOK.Mobile.A\xE7O\x9A", "pre\xE7O", "accented key"},
      {"vok.mobile.a\xE7o\x9A", "PRE\xC7O", "accented key"},
      {"VOK.Mobile.ACO\x8A", "PreCo", ""},  // a letter is not its unaccented one
};

TEST(ProfileTest, FindsValues) {
  for (const SampleCase& c : kSampleCases) {
    EXPECT_EQ(FindProfileString(kSample, c.section, c.key), c.value)
        << c.section << " / " << c.key;
  }
}

// The UTF-16 units `units` as little-endian bytes after the mark.
std::string Utf16Le(std::initializer_list<char16_t> units) {
  std::string out = "\xFF\xFE";
  for (char16_t u : units) out += {static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
  return out;
}

TEST(ProfileTest, UnicodeFileReadsAsItsAnsiText) {
  const std::string long_value(3000, 'x');
  const std::string cut = "[s]\r\nk=" + long_value + "\r\nq=\"" + long_value + "\"\r\n";
  for (const bool big_endian : {false, true}) {
    SCOPED_TRACE(big_endian ? "UTF-16BE" : "UTF-16LE");
    for (const SampleCase& c : kSampleCases) {
      EXPECT_EQ(FindProfileString(vok_test::Utf16(kSample, big_endian), c.section, c.key), c.value)
          << c.section << " / " << c.key;
    }
    EXPECT_EQ(FindProfileString(vok_test::Utf16(cut, big_endian), "s", "k"), long_value.substr(0, kMaxProfileValue));
    EXPECT_EQ(FindProfileString(vok_test::Utf16(cut, big_endian), "s", "q"), long_value.substr(0, kMaxProfileValue));
    // Without its mark UTF-16 is no profile text: nothing is found.
    EXPECT_EQ(FindProfileString(vok_test::Utf16(kSample, big_endian, false), "VOK.Mobile.VELDOR", "PathXML"), "");
  }
}

TEST(ProfileTest, UnicodeCharactersWithoutAnsiFormAndFaults) {
  auto text = [](std::initializer_list<char16_t> value_units) {
    std::initializer_list<char16_t> head = {'[', 's', ']', '\n', 'k', '='};
    std::string out = Utf16Le(head);
    out += Utf16Le(value_units).substr(2);
    return out;
  };
  struct Case {
    const char* name;
    std::string file;
    std::string_view value;
  } cases[] = {
      {"accented, euro, CJK, a pair", text({0xE9, 0x20AC, 0x4E2D, 0xD83D, 0xDE00, 'z'}), "\xE9\x80??z"},
      {"C1 control that Windows-1252 leaves undefined", text({0x81, 0x80}), "\x81?"},
      {"odd last byte", text({'a', 'b'}) + "c", "ab"},
      {"lone high surrogate", text({'a', 0xD800, 'b'}), "a"},
      {"high surrogate at the end", text({'a', 0xDBFF}), "a"},
      {"high surrogate and a cut pair", text({'a', 0xD800}) + "\x00", "a"},
      {"lone low surrogate", text({'a', 0xDC00, 'b'}), "a"},
      {"two high surrogates", text({'a', 0xD800, 0xD800, 0xDC00}), "a"},
      {"mark alone", "\xFF\xFE", ""},
      {"mark and one byte", "\xFF\xFE[", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FindProfileString(c.file, "s", "k"), c.value) << c.name;
  }
  // Nothing after the fault is read.
  EXPECT_EQ(FindProfileString(text({'a', 0xDC00, '\n', '[', 't', ']', '\n', 'k', '=', 'v'}), "t", "k"), "");
}

TEST(ProfileTest, CutsLongValues) {
  const std::string long_value(3000, 'x');
  const std::string text = "[s]\nk=" + long_value + "\nq=\"" + long_value + "\"\n";
  EXPECT_EQ(FindProfileString(text, "s", "k"), long_value.substr(0, kMaxProfileValue));
  EXPECT_EQ(FindProfileString(text, "s", "q"), long_value.substr(0, kMaxProfileValue));
  const std::string exact(kMaxProfileValue, 'y');
  EXPECT_EQ(FindProfileString("[s]\nk=" + exact, "s", "k"), exact);
}

TEST(ProfileTest, ReadsTheFileAsItStandsNow) {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("vok-profile-" + std::to_string(getpid()));
  std::filesystem::remove(path);
  EXPECT_EQ(ReadProfileString(path.string(), "s", "k"), "");

  std::ofstream(path, std::ios::binary) << "[s]\r\nk=one\r\n";
  EXPECT_EQ(ReadProfileString(path.string(), "s", "k"), "one");
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "[S]\r\nK=two";
  EXPECT_EQ(ReadProfileString(path.string(), "s", "k"), "two");

  // Files just under, at and beyond the size read at once: the key at the
  // very end is found whole in each.
  for (const size_t size : {8191u, 8192u, 8193u, 20000u}) {
    const std::string tail = "\r\n[s]\r\nk=end";
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        << ";" << std::string(size - tail.size() - 1, 'x') << tail;
    ASSERT_EQ(std::filesystem::file_size(path), size);
    EXPECT_EQ(ReadProfileString(path.string(), "s", "k"), "end") << size;
  }

  std::filesystem::remove(path);
  std::filesystem::create_directory(path);  // a folder in its place is no absent file
  EXPECT_THROW(ReadProfileString(path.string(), "s", "k"), IoError);
  std::filesystem::remove(path);
}

TEST(ProfileTest, FileThatCannotBeOpenedIsAnErrorNotAnEmptyFile) {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("vok-profile-fd-" + std::to_string(getpid()));
  std::ofstream(path, std::ios::binary) << "[s]\r\nk=v\r\n";

  // No descriptor left: the open fails with "too many open files".
  // The soft limit is lowered for the moment, so that few descriptors fill it.
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> held;
  for (int fd; (fd = dup(0)) >= 0;) held.push_back(fd);
  int code = 0;
  try {
    ReadProfileString(path.string(), "s", "k");
  } catch (const IoError& e) {
    code = e.code();
  }
  for (int fd : held) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(code, 4);
  EXPECT_EQ(ReadProfileString(path.string(), "s", "k"), "v");
  std::filesystem::remove(path);
}

void WriteWhole(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The file is read once (and cached where it may be), edited, and read again.
TEST(ProfileTest, AnEditBeforeACallIsSeenByIt) {
  const std::string base =
      (std::filesystem::temp_directory_path() / ("vok-profile-edit-" + std::to_string(getpid()))).string();
  enum class Clock { kReal, kJustChanged, kChangedLongAgo };
  struct Case {
    const char* name;
    void (*edit)(const std::filesystem::path& path, const std::filesystem::path& other);
    const char* after;  // nullptr: the call throws IoError
    const char* after_long_ago;  // with an old frozen stamp, where it differs
  };
  const Case cases[] = {
      {"other size", [](auto& p, auto&) { WriteWhole(p, "[s]\r\nk=three\r\n"); }, "three", nullptr},
      // Nothing in the stat moves with a frozen clock, but the watch on the
      // file's folder reports the write: the text is read again.
      {"same size in place", [](auto& p, auto&) { WriteWhole(p, "[s]\r\nk=two\r\n"); }, "two", nullptr},
      {"replaced by a rename",
       [](auto& p, auto& o) {
         WriteWhole(o, "[s]\r\nk=two\r\n");
         std::filesystem::rename(o, p);
       },
       "two", nullptr},
      {"saved as Unicode", [](auto& p, auto&) { WriteWhole(p, vok_test::Utf16("[s]\r\nk=two\r\n", false)); }, "two",
       nullptr},
      {"removed", [](auto& p, auto&) { std::filesystem::remove(p); }, "", nullptr},
      {"a folder in its place",
       [](auto& p, auto&) {
         std::filesystem::remove(p);
         std::filesystem::create_directory(p);
       },
       nullptr, nullptr},
  };
  const time_t now = time(nullptr);
  int run = 0;
  for (const Clock clock : {Clock::kReal, Clock::kJustChanged, Clock::kChangedLongAgo}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", clock " + std::to_string(static_cast<int>(clock)));
      // A path of its own for each case: with frozen times, a new file that
      // takes over the inode number of the last case's file would look to
      // the cache like that file unchanged, which no real clock allows.
      const std::filesystem::path path = base + "-" + std::to_string(run++);
      const std::filesystem::path other = path.string() + ".new";
      WriteWhole(path, "[s]\r\nk=one\r\n");
      std::unique_ptr<vok_test::FrozenFileTimes> frozen;
      if (clock != Clock::kReal) {
        frozen = std::make_unique<vok_test::FrozenFileTimes>(clock == Clock::kJustChanged ? now : now - 3600);
      }
      EXPECT_EQ(ReadProfileString(path.string(), "s", "k"), "one");
      EXPECT_EQ(ReadProfileString(path.string(), "s", "k"), "one");
      c.edit(path, other);
      const char* after =
          clock == Clock::kChangedLongAgo && c.after_long_ago ? c.after_long_ago : c.after;
      if (after == nullptr) {
        EXPECT_THROW(ReadProfileString(path.string(), "s", "k"), IoError);
      } else {
        EXPECT_EQ(ReadProfileString(path.string(), "s", "k"), after);
      }
      std::filesystem::remove_all(path);
    }
  }
}

// An edit in place of the same size whose modification time is then set
// back to what it was, as a copy that keeps times does: only the change
// time moved, and the settled copy is not served.
TEST(ProfileTest, AnEditWithItsModificationTimeSetBackIsSeen) {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("vok-profile-mtime-" + std::to_string(getpid()));
  WriteWhole(path, "[s]\r\nk=one\r\n");
  struct stat before;
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  // Old enough for its text to be kept: the real clock, no stand-in.
  while (time(nullptr) <= before.st_ctim.tv_sec + kProfileSettleSeconds + 1) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(ReadProfileString(path.string(), "s", "k"), "one");
  EXPECT_EQ(ReadProfileString(path.string(), "s", "k"), "one");

  WriteWhole(path, "[s]\r\nk=two\r\n");
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct stat after;
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  ASSERT_EQ(after.st_ino, before.st_ino);
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(ReadProfileString(path.string(), "s", "k"), "two");
  std::filesystem::remove(path);
}

// Readers on several threads while the file is replaced under them: each
// sees one whole version, and the last version once the edits end.
TEST(ProfileTest, ReadersOnManyThreadsSeeWholeVersions) {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("vok-profile-mt-" + std::to_string(getpid()));
  const std::filesystem::path other = path.string() + ".new";
  const vok_test::FrozenFileTimes frozen(time(nullptr) - 3600);  // every version may be cached
  WriteWhole(path, "[s]\r\nk=v0\r\n");
  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  std::atomic<bool> stop{false};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const std::string v = ReadProfileString(path.string(), "s", "k");
        if (v.size() != 2 || v[0] != 'v') ++wrong;
      }
    });
  }
  // Each replaced version stays linked, so that no new version reuses its
  // inode number: with frozen times, size and inode are all the cache has.
  std::vector<std::filesystem::path> kept;
  for (int i = 1; i <= 200; ++i) {
    WriteWhole(other, "[s]\r\nk=v" + std::to_string(i % 10) + "\r\n");
    kept.push_back(path.string() + ".kept" + std::to_string(i));
    std::filesystem::create_hard_link(path, kept.back());
    std::filesystem::rename(other, path);
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(ReadProfileString(path.string(), "s", "k"), "v0");
  std::filesystem::remove(path);
  for (const auto& k : kept) std::filesystem::remove(k);
}

}  // namespace
}  // namespace platform

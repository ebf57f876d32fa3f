// The back-office actions over the extension's entry point: listing, reading
// and import marking of batch files, with their confinement to store folders.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/config.h"
#include "platform/fs.h"
#include "tests/support/fake_ecb.h"
#include "tests/support/fs_paths.h"
#include "web/error_pages.h"

namespace vok {
namespace {

namespace fs = std::filesystem;
using vok_test::Form;
using vok_test::Post;
using vok_test::Wire;

// A store's folder is its PathXML followed by the store code, so VELDOR means D:\Pedidos\VELDOR.
// Two stores share one PathXML, and the code LOJATF holds the marker "TF" itself, which the
// marking tests need. Folders such as NOVA or OUTRA can lie beside them without having a section.
constexpr std::string_view kSettings =
    "[VOK.Mobile.VELDOR]\r\n"
    "PathXML=D:\\Pedidos\r\n"
    "[VOK.Mobile.LOJATF]\r\n"
    "PathXML=D:\\Pedidos\r\n"
    "[VOK.FrameWork]\r\n"
    "PathManuais=D:\\Manuais\r\n";

// An answer with an empty body carries no Content-Length header, so the line is left out here as
// well.
std::string OkWire(std::string_view body) {
  std::string wire = "200 OK\r\nContent-Type: text/html\r\n";
  if (!body.empty()) wire += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return wire + "\r\n" + std::string(body);
}

// The expected page comes from the same function the extension uses, so these tests check the
// status, the message and the path shown, but not the markup of the page.
std::string ErrorWire(std::string_view path, std::string_view message) {
  const std::string page = ApplicationErrorPage(message, path);
  return "500 Internal Server Error\r\nContent-Type: text/html\r\nContent-Length: " +
         std::to_string(page.size()) + "\r\n\r\n" + page;
}

std::string AccessDenied(std::string_view win_path) {
  return "Cannot open file \"" + std::string(win_path) + "\". Access is denied";
}

// An open descriptor holding a lock on a host file, as another program would.
class HeldLock {
 public:
  // flock locks belong to the open file description, so this one conflicts with an open made by
  // the extension even though both run in the same process. LOCK_NB makes a conflict show as
  // locked() being false instead of hanging the test.
  HeldLock(const fs::path& host, int operation) : fd_(open(host.c_str(), O_RDONLY)) {
    locked_ = fd_ >= 0 && flock(fd_, operation | LOCK_NB) == 0;
  }
  // Closing the descriptor also releases the lock, as nothing else shares it.
  ~HeldLock() {
    if (fd_ >= 0) close(fd_);
  }
  bool locked() const { return locked_; }

 private:
  int fd_;
  bool locked_ = false;
};

// Every back-office test runs over the fast paths and over the fallbacks.
class BackofficeTest : public ::testing::TestWithParam<vok_test::FsPaths> {
 protected:
  // Runs before each test body; a test that needs other stores overwrites the settings before its
  // first request.
  void SetUp() override { drive_.WriteSettings(kSettings); }

  // Plants a symbolic link at Windows path `link` leading to Windows path `target`.
  void Link(std::string_view target, std::string_view link) {
    // The parent folders must exist before a link can be made in them. The target comes first, in
    // the argument order of create_symlink.
    fs::create_directories(drive_.Host(link).parent_path());
    fs::create_symlink(drive_.Host(target), drive_.Host(link));
  }

  vok_test::TempDrive drive_;
  // Declared after drive_, so it is destroyed first and the choice of file calls ends before the
  // temporary drive goes away.
  vok_test::ScopedFsPaths paths_{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(FileSystems, BackofficeTest, vok_test::kBothFsPaths,
                         vok_test::FsPathsName);

// ---- listaarquivos ----

TEST_P(BackofficeTest, ListsStoreFolderSubFoldersFirst) {
  // Files are planted out of order, and one sits in another store's folder. The first request
  // names no store and gets the files of VELDOR, the default, without o.xml from OUTRA.
  drive_.WriteFile("D:\\Pedidos\\VELDOR\\b.xml", "");
  drive_.WriteFile("D:\\Pedidos\\VELDOR\\A.xml", "");
  drive_.WriteFile("D:\\Pedidos\\VELDOR\\s\\c.xml", "");
  drive_.WriteFile("D:\\Pedidos\\VELDOR\\p.dwl", "");
  drive_.WriteFile("D:\\Pedidos\\OUTRA\\o.xml", "");

  EXPECT_EQ(Wire(Post("/listaarquivos", Form({{"filtro", "*.xml"}}))),
            OkWire("D:\\Pedidos\\VELDOR\\s\\c.xml\r\n"
                   "D:\\Pedidos\\VELDOR\\A.xml\r\n"
                   "D:\\Pedidos\\VELDOR\\b.xml\r\n"));
  EXPECT_EQ(Wire(Post("/listaarquivos", Form({{"loja", "VELDOR"}, {"filtro", "*.dwl"}}))),
            OkWire("D:\\Pedidos\\VELDOR\\p.dwl\r\n"));
}

// A refusal looks exactly like a search without a match: status 200 and an empty body. Masks are
// refused for a separator or a drive colon, stores for a separator or for being "." or "..",
// although a.xml would match several of these masks.
TEST_P(BackofficeTest, RefusedStoreOrMaskGivesEmptyListing) {
  drive_.WriteFile("D:\\Pedidos\\VELDOR\\a.xml", "");
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"VELDOR", ""},           // no mask: matches nothing
      {"VELDOR", "..\\*.*"},
      {"VELDOR", "../*.xml"},
      {"VELDOR", "C:*.*"},
      {"..", "*.*"},
      {".", "*.*"},
      {"VELDOR\\s", "*.*"},
      {"a/b", "*.*"},
  };
  for (const auto& [store, mask] : cases) {
    EXPECT_EQ(Wire(Post("/listaarquivos", Form({{"loja", store}, {"filtro", mask}}))), OkWire(""))
        << store << " / " << mask;
  }
}

// NOVA is an acceptable store name, so the request gets as far as the search, and there the
// missing folder raises the error. This differs from a refused name, which gives an empty listing.
TEST_P(BackofficeTest, MissingStoreFolderGivesErrorPage) {
  vok_test::Exchange ex = Post("/listaarquivos", Form({{"loja", "NOVA"}, {"filtro", "*.*"}}));
  EXPECT_EQ(Wire(ex), ErrorWire("/listaarquivos", "I/O error 3"));
  // 4 is HSE_STATUS_ERROR in the ISAPI headers.
  EXPECT_EQ(ex.result, 4u);
}

TEST_P(BackofficeTest, LargeListingGoesOutInPiecesWithTheSameBytes) {
  std::string expected;
  for (int i = 0; i < 4000; ++i) {
    const std::string name = "TM0001123420261222" + std::to_string(100000 + i) + "000123452.xml";
    drive_.WriteFile("D:\\Pedidos\\VELDOR\\" + name, "");
    expected += "D:\\Pedidos\\VELDOR\\" + name + "\r\n";
  }
  vok_test::Exchange ex = Post("/listaarquivos", Form({{"loja", "VELDOR"}, {"filtro", "*.xml"}}));
  EXPECT_EQ(Wire(ex), OkWire(expected));
  EXPECT_EQ(ex.result, 1u);
  EXPECT_GT(ex.write_calls, 1);
}

// The listing budget of the process at `bytes` for one test.
class ScopedListingBudget {
 public:
  explicit ScopedListingBudget(size_t bytes) : saved_(platform::GetConfig()) {
    platform::Config config = saved_;
    config.listing_budget = bytes;
    platform::SetConfig(config);
  }
  ~ScopedListingBudget() { platform::SetConfig(saved_); }

 private:
  platform::Config saved_;
};

TEST_P(BackofficeTest, ListingPastTheListingBudgetIsLeftToTheHostsRefusal) {
  for (int i = 0; i < 8000; ++i) drive_.WriteFile("D:\\Pedidos\\VELDOR\\lote" + std::to_string(i) + ".xml", "");
  const ScopedListingBudget budget(64 << 10);
  const std::string body = Form({{"loja", "VELDOR"}, {"filtro", "*.xml"}});

  // The host answers in the extension's place: nothing was sent.
  vok_test::Exchange refused;
  refused.path = "/listaarquivos";
  refused.body = body;
  vok_test::Run(refused);
  EXPECT_EQ(refused.memory_refusals, 1);
  EXPECT_EQ(refused.header_calls, 0);
  EXPECT_EQ(refused.write_calls, 0);
  EXPECT_EQ(refused.status_code, 503u);
  EXPECT_EQ(refused.result, 4u);

  // A host that cannot refuse gets the error page.
  vok_test::Exchange paged;
  paged.path = "/listaarquivos";
  paged.body = body;
  paged.host_refuses = false;
  vok_test::Run(paged);
  EXPECT_EQ(Wire(paged), ErrorWire("/listaarquivos", "Out of memory"));
  EXPECT_EQ(paged.result, 4u);
}

// ---- lerxml ----

TEST_P(BackofficeTest, ReadEndsEveryLineWithCrLf) {
  struct Case {
    std::string_view content;
    std::string_view text;
  };
  // LF, CR and CR LF each end a line, and a last line without an end gets one. So "a\r\n\nb\r\rc"
  // is read as a, empty, b, empty, c, and "\n\r" as two empty lines. A NUL byte ends the text,
  // dropping what follows; those two cases give their length explicitly because a plain literal
  // would be cut at the NUL.
  const Case cases[] = {
      {"", ""},
      {"<a>", "<a>\r\n"},
      {"a\nb\n", "a\r\nb\r\n"},
      {"a\rb\r", "a\r\nb\r\n"},
      {"a\r\nb\r\n", "a\r\nb\r\n"},
      {"a\r\n\nb\r\rc", "a\r\n\r\nb\r\n\r\nc\r\n"},
      {"\n", "\r\n"},
      {"\n\r", "\r\n\r\n"},
      {std::string_view("ab\0cd\n", 6), "ab\r\n"},
      {std::string_view("\0x", 2), ""},
      {"caf\xE9\n", "caf\xE9\r\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets a file of its own, so no content is left over from the case before and the
    // path in a failure message tells which case it was.
    const std::string path = "D:\\Pedidos\\VELDOR\\f" + std::to_string(n++) + ".xml";
    drive_.WriteFile(path, c.content);
    EXPECT_EQ(Wire(Post("/lerxml", Form({{"arq", path}}))), OkWire(c.text)) << path;
  }
}

TEST_P(BackofficeTest, ReadFailuresGiveFileOpenPage) {
  // Creates the store folder, so that the next request fails for the missing file and not for a
  // missing folder.
  drive_.WriteFile("D:\\Pedidos\\VELDOR\\a.xml", "");
  const std::string missing = "D:\\Pedidos\\VELDOR\\nada.xml";
  EXPECT_EQ(Wire(Post("/lerxml", Form({{"arq", missing}}))),
            ErrorWire("/lerxml", "Cannot open file \"" + missing +
                                     "\". The system cannot find the file specified"));
  // No field at all: the empty path cannot be opened either.
  EXPECT_EQ(Wire(Post("/lerxml", "")),
            ErrorWire("/lerxml", "Cannot open file \"\". The system cannot find the path specified"));
}

// Paths that lead out of every store folder, for both reading and marking.
// Each names a file that exists, so only the confinement refuses it.
class ConfinementTest : public BackofficeTest {
 protected:
  // The base SetUp must run first, since it writes the settings that make VELDOR a store. Each
  // planted name holds "TM", so a mark that was wrongly admitted would rename the file and be
  // noticed.
  void SetUp() override {
    BackofficeTest::SetUp();
    drive_.WriteFile("D:\\Fora\\TM1.xml", "secret");
    drive_.WriteFile("D:\\Pedidos\\TM2.xml", "beside the stores");
    drive_.WriteFile("D:\\Pedidos\\NOVA\\TM3.xml", "store without section");
    // Comparing only the leading letters of the path would take this folder for VELDOR.
    drive_.WriteFile("D:\\Pedidos\\VELDORX\\TM4.xml", "name prefix of a store");
    drive_.WriteFile("D:\\Pedidos\\VELDOR\\TM5.xml", "batch");
    Link("D:\\Fora\\TM1.xml", "D:\\Pedidos\\VELDOR\\TM6.xml");
    Link("D:\\Fora", "D:\\Pedidos\\VELDOR\\sub");
    Link("D:\\Pedidos\\VELDOR\\TM5.xml", "D:\\Fora\\TM7.xml");
  }

  // Covers the ways out one by one: a plain foreign path, ".." steps, the parent of the stores, a
  // neighbour without a section, a neighbour with a longer name, and links that leave from inside.
  static constexpr std::string_view kOutside[] = {
      "D:\\Fora\\TM1.xml",
      "D:\\Pedidos\\VELDOR\\..\\..\\Fora\\TM1.xml",
      "D:\\Pedidos\\TM2.xml",
      "D:\\Pedidos\\NOVA\\TM3.xml",
      "D:\\Pedidos\\VELDORX\\TM4.xml",
      "D:\\Pedidos\\VELDOR\\TM6.xml",      // planted link to a file outside
      "D:\\Pedidos\\VELDOR\\sub\\TM1.xml", // planted link to a folder outside
  };
  // Reading through it serves a batch, but marking would rename the link outside.
  static constexpr std::string_view kLinkOutsideToBatch = "D:\\Fora\\TM7.xml";
};

// A derived fixture does not inherit the instantiation of its base, so without this its tests
// would not run over the two sets of paths.
INSTANTIATE_TEST_SUITE_P(FileSystems, ConfinementTest, vok_test::kBothFsPaths,
                         vok_test::FsPathsName);

TEST_P(ConfinementTest, ReadOutsideStoreFoldersIsDenied) {
  for (std::string_view path : kOutside) {
    // The message repeats the path as it was sent and not the place it resolves to, so a link's
    // target is not shown.
    EXPECT_EQ(Wire(Post("/lerxml", Form({{"arq", path}}))),
              ErrorWire("/lerxml", AccessDenied(path)))
        << path;
  }
  // Missing files outside answer as existing ones: the page tells nothing of
  // what exists there.
  for (std::string_view path : {"D:\\Fora\\TM9.xml", "D:\\Pedidos\\VELDOR\\..\\..\\Fora\\TM9.xml",
                                "D:\\Pedidos\\TM9.xml", "D:\\Pedidos\\VELDOR\\sub\\TM9.xml",
                                "D:\\Nada\\TM9.xml", "E:\\TM9.xml"}) {
    EXPECT_EQ(Wire(Post("/lerxml", Form({{"arq", path}}))),
              ErrorWire("/lerxml", AccessDenied(path)))
        << path;
  }
  // The counter-check: a real batch in the store folder is still served, so the refusals above do
  // not come from denying everything.
  EXPECT_EQ(Wire(Post("/lerxml", Form({{"arq", "D:\\Pedidos\\VELDOR\\TM5.xml"}}))),
            OkWire("batch\r\n"));
}

// Every path the listing hands out is one the read and the mark take: a link
// to a file is listed when it leads into a store folder (its own or
// another's), and left out when it leads elsewhere.
TEST_P(ConfinementTest, ListingHandsOutOnlyPathsTheReadAndTheMarkTake) {
  drive_.WriteFile("D:\\Pedidos\\LOJATF\\TM10.xml", "other store");
  Link("D:\\Pedidos\\VELDOR\\TM5.xml", "D:\\Pedidos\\VELDOR\\TM8.xml");
  Link("D:\\Pedidos\\LOJATF\\TM10.xml", "D:\\Pedidos\\VELDOR\\TM9.xml");
  Link("D:\\Pedidos\\NOVA\\TM3.xml", "D:\\Pedidos\\VELDOR\\TM11.xml");  // beside the stores
  const std::string listing = "D:\\Pedidos\\VELDOR\\TM5.xml\r\nD:\\Pedidos\\VELDOR\\TM8.xml\r\n"
                              "D:\\Pedidos\\VELDOR\\TM9.xml\r\n";
  EXPECT_EQ(Wire(Post("/listaarquivos", Form({{"loja", "VELDOR"}, {"filtro", "*.xml"}}))), OkWire(listing));
  std::vector<std::string> paths;
  for (size_t start = 0, end; (end = listing.find("\r\n", start)) != std::string::npos; start = end + 2) {
    paths.push_back(listing.substr(start, end - start));
  }
  for (const std::string& path : paths) {
    EXPECT_EQ(Wire(Post("/lerxml", Form({{"arq", path}}))).substr(0, 6), "200 OK") << path;
  }
  // Marked last to first, so that no link loses its target before its turn.
  for (auto path = paths.rbegin(); path != paths.rend(); ++path) {
    EXPECT_EQ(Wire(Post("/importarxml", Form({{"arquivoxml", *path}}))).find("Arquivo n"), std::string::npos)
        << *path;
  }
}

TEST_P(ConfinementTest, MarkOutsideStoreFoldersIsNotFound) {
  // The link outside is added for marking only, because reading follows it to a batch while
  // renaming acts on the link itself.
  std::vector<std::string_view> paths(std::begin(kOutside), std::end(kOutside));
  paths.push_back(kLinkOutsideToBatch);
  for (std::string_view path : paths) {
    EXPECT_EQ(Wire(Post("/importarxml", Form({{"arquivoxml", path}}))),
              OkWire("Arquivo n\xE3o encontrado"))
        << path;
  }
  // ReadFile gives "<absent>" for a file that is gone, so these checks would catch a rename as
  // well as a changed content.
  EXPECT_EQ(drive_.ReadFile("D:\\Fora\\TM1.xml"), "secret");
  EXPECT_EQ(drive_.ReadFile("D:\\Pedidos\\TM2.xml"), "beside the stores");
  EXPECT_EQ(drive_.ReadFile("D:\\Pedidos\\NOVA\\TM3.xml"), "store without section");
  EXPECT_EQ(drive_.ReadFile("D:\\Pedidos\\VELDORX\\TM4.xml"), "name prefix of a store");
  // is_symlink looks at the entry itself without following it, which shows that the link is still
  // there under its old name.
  EXPECT_TRUE(fs::is_symlink(drive_.Host("D:\\Pedidos\\VELDOR\\TM6.xml")));
  EXPECT_TRUE(fs::is_symlink(drive_.Host("D:\\Fora\\TM7.xml")));
  EXPECT_EQ(drive_.ReadFile("D:\\Pedidos\\VELDOR\\TM5.xml"), "batch");
}

TEST_P(BackofficeTest, SectionNamedInOtherCaseStillAdmitsItsStoreFolder) {
  // Replaces the settings of SetUp. The store code now comes from the section in small letters,
  // while the folder on disk and the requested path are in capitals.
  drive_.WriteSettings("[vok.mobile.veldor]\r\nPathXML=D:\\Pedidos\r\n");
  drive_.WriteFile("D:\\Pedidos\\VELDOR\\a.xml", "x");
  EXPECT_EQ(Wire(Post("/lerxml", Form({{"arq", "D:\\Pedidos\\VELDOR\\a.xml"}}))),
            OkWire("x\r\n"));
}

// The store folder judged by where its settings lead, however they spell it:
// the folders a path names by its letters are tried first, the others when
// none of those holds it.
TEST_P(BackofficeTest, StoreFoldersSpelledOtherwiseAdmitTheirFiles) {
  drive_.WriteFile("D:\\Pedidos\\VELDOR\\a.xml", "x");
  // A second name for the folder above the stores. With PathXML=D:\Atalho the store folder is
  // D:\Atalho\VELDOR, which shares no letters with D:\Pedidos\VELDOR\a.xml beyond the drive but
  // leads to the same place.
  Link("D:\\Pedidos", "D:\\Atalho");
  struct Case {
    const char* path_xml;
    const char* arq;
  } cases[] = {
      {"D:\\Pedidos\\", "D:\\Pedidos\\VELDOR\\a.xml"},
      {"D:/Pedidos", "D:\\Pedidos\\VELDOR\\a.xml"},
      {"d:\\pedidos", "D:\\Pedidos\\VELDOR\\a.xml"},
      {"D:\\Pedidos", "d:\\pedidos\\veldor\\a.xml"},
      {"D:\\Atalho", "D:\\Pedidos\\VELDOR\\a.xml"},
      {"D:\\Pedidos", "D:\\Atalho\\VELDOR\\a.xml"},
  };
  for (const Case& c : cases) {
    // A store whose folder lies elsewhere comes first.
    drive_.WriteSettings("[VOK.Mobile.OUTRA]\r\nPathXML=D:\\Fora\r\n[VOK.Mobile.VELDOR]\r\nPathXML=" +
                         std::string(c.path_xml) + "\r\n");
    EXPECT_EQ(Wire(Post("/lerxml", Form({{"arq", c.arq}}))), OkWire("x\r\n")) << c.path_xml << " " << c.arq;
  }
}

TEST_P(BackofficeTest, ReadersShareWritersExclude) {
  const std::string path = "D:\\Pedidos\\VELDOR\\TM1.xml";
  drive_.WriteFile(path, "<x/>");
  {
    // This open shuts out writers but not other readers, and the request opens the file in a
    // compatible way. The block closes it again before the exclusive lock is taken below.
    platform::File reader = platform::File::OpenRead(path, platform::ShareMode::kDenyWrite);
    EXPECT_EQ(Wire(Post("/lerxml", Form({{"arq", path}}))), OkWire("<x/>\r\n"));
  }
  HeldLock writer(drive_.Host(path), LOCK_EX);
  // Without the lock the request would simply succeed, so there would be no conflict to test.
  ASSERT_TRUE(writer.locked());
  EXPECT_EQ(Wire(Post("/lerxml", Form({{"arq", path}}))),
            ErrorWire("/lerxml", "Cannot open file \"" + path +
                                     "\". The process cannot access the file because it "
                                     "is being used by another process"));
}

// ---- importarxml ----

TEST_P(BackofficeTest, MarkSwapsMarkerBothWays) {
  // The marker stands twice in the name, so swapping just the first one would be noticed. A path
  // without "TF" has each "TM" turned into "TF"; a path that holds "TF" goes the other way.
  const std::string tm = "D:\\Pedidos\\VELDOR\\TM0001TM.xml";
  const std::string tf = "D:\\Pedidos\\VELDOR\\TF0001TF.xml";
  drive_.WriteFile(tm, "batch");

  // The answer names the new path. The literal is split after \xED because the "d" that follows is
  // a hex digit and would be read as part of the escape.
  EXPECT_EQ(Wire(Post("/importarxml", Form({{"arquivoxml", tm}}))),
            OkWire("Conclu\xED" "do: " + tf));
  EXPECT_EQ(drive_.ReadFile(tf), "batch");
  EXPECT_EQ(drive_.ReadFile(tm), "<absent>");

  EXPECT_EQ(Wire(Post("/importarxml", Form({{"arquivoxml", tf}}))),
            OkWire("Conclu\xED" "do: " + tm));
  EXPECT_EQ(drive_.ReadFile(tm), "batch");
  EXPECT_EQ(drive_.ReadFile(tf), "<absent>");
}

TEST_P(BackofficeTest, MarkOntoOwnPathSucceedsWithoutRename) {
  // The folder holds TF, so only TF of the name would change, and it has none.
  const std::string in_tf_store = "D:\\Pedidos\\LOJATF\\TM0002.xml";
  // Has neither marker, so the swap gives back the same path.
  const std::string no_marker = "D:\\Pedidos\\VELDOR\\lote.xml";
  for (const std::string& path : {in_tf_store, no_marker}) {
    drive_.WriteFile(path, "batch");
    // The target is the source itself and therefore exists, yet this is reported as done and not
    // as a name already taken.
    EXPECT_EQ(Wire(Post("/importarxml", Form({{"arquivoxml", path}}))),
              OkWire("Conclu\xED" "do: " + path));
    EXPECT_EQ(drive_.ReadFile(path), "batch");
  }
}

TEST_P(BackofficeTest, MarkFailuresKeepFilesAsTheyWere) {
  const std::string tm = "D:\\Pedidos\\VELDOR\\TM0003.xml";
  const std::string tf = "D:\\Pedidos\\VELDOR\\TF0003.xml";
  const std::string failed = "N\xE3o foi poss\xEDvel renomear o arquivo: ";
  // The two files differ in content, so the checks can tell an untouched pair from one that was
  // overwritten.
  drive_.WriteFile(tm, "new");
  drive_.WriteFile(tf, "old");

  // Target exists: nothing is replaced.
  EXPECT_EQ(Wire(Post("/importarxml", Form({{"arquivoxml", tm}}))), OkWire(failed + tf));
  EXPECT_EQ(drive_.ReadFile(tm), "new");
  EXPECT_EQ(drive_.ReadFile(tf), "old");

  // Source held open by a reader: the rename waits for nobody.
  fs::remove(drive_.Host(tf));
  {
    // With the old target removed the new name is free, so the open reader is what makes this
    // rename fail.
    platform::File reader = platform::File::OpenRead(tm, platform::ShareMode::kDenyWrite);
    EXPECT_EQ(Wire(Post("/importarxml", Form({{"arquivoxml", tm}}))), OkWire(failed + tf));
    EXPECT_EQ(drive_.ReadFile(tm), "new");
    EXPECT_EQ(drive_.ReadFile(tf), "<absent>");
  }

  // Missing file, a folder, and no field at all.
  for (std::string_view path : {"D:\\Pedidos\\VELDOR\\TM9.xml", "D:\\Pedidos\\VELDOR", ""}) {
    EXPECT_EQ(Wire(Post("/importarxml", Form({{"arquivoxml", path}}))),
              OkWire("Arquivo n\xE3o encontrado"))
        << path;
  }
}

}  // namespace
}  // namespace vok

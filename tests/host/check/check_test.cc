// `vok-httpd check` on fixture drives holding each kind of finding: the text
// and the JSON report compared whole, the walk's bounds, the probes.
#include "host/check/check.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "host/check/check_walk.h"
#include "platform/fs_calls.h"
#include "platform/encoding.h"
#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "tests/support/fake_ecb.h"
#include "tests/support/fs_paths.h"
#include "util/utils.h"
#include "web/batch.h"
#include "web/texts.h"

namespace {

namespace fs = std::filesystem;
using host::CheckEnvironment;
using host::CheckReport;
using host::Options;

// A drive root under the test's temporary folder, removed at the end.
class Drive {
 public:
  // The process id keeps two test processes apart and the counter keeps two drives of one process
  // apart, so no two drives share a root. The removal before creation clears what an earlier run
  // with the same process id may have left, since a leftover file would change the counts in the
  // reports.
  Drive() {
    static int counter = 0;
    root_ = testing::TempDir() + "vok-check-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  // remove_all deletes a symbolic link itself and does not follow it, so the drives that link to
  // /etc or to a folder beside the root leave those targets alone. A folder that a test makes
  // outside the root is therefore not removed here, and the test has to remove it.
  ~Drive() { fs::remove_all(root_); }

  const std::string& root() const { return root_; }
  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }

  void Folder(const std::string& rel) const { fs::create_directories(Path(rel)); }
  // Parent folders are made on the way, and an existing file is cut to the new bytes, which lets a
  // test write the settings file again on the same drive. Binary mode matters because the expected
  // reports give byte counts and line endings.
  void File(const std::string& rel, const std::string& bytes = "") const {
    fs::create_directories(fs::path(Path(rel)).parent_path());
    std::ofstream(Path(rel), std::ios::binary) << bytes;
  }
  // The parent folder must exist already, unlike with File. A relative target is resolved from the
  // link's own folder: "../Y/TM2.xml" placed in d/P/X leads to d/P/Y/TM2.xml. The target need not
  // exist, which is how a broken link is made.
  void Link(const std::string& rel, const std::string& target) const { fs::create_symlink(target, Path(rel)); }
  void Settings(const std::string& bytes) const { File("c/VOK/VOK.Net/Config/VOK.Config", bytes); }

  // Every name below the root, hidden ones included.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    // The iterator does not descend through links to folders. The set holds paths only, so
    // comparing two of them shows files added or removed, not changed contents.
    for (const auto& entry : fs::recursive_directory_iterator(root_)) names.insert(entry.path().string());
    return names;
  }

 private:
  std::string root_;
};

// A socket listening on 127.0.0.1, standing in for the database server.
class Listener {
 public:
  Listener() {
    // The address is zeroed, so bind gets port 0 and the kernel picks a free port, which
    // getsockname then reads back. Nothing calls accept: the kernel completes connections for a
    // listening socket by itself, up to the backlog, and that is enough for a probe that only
    // connects.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof address;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), len), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &len);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { Close(); }
  // Setting fd_ to -1 keeps the destructor from closing the same number twice, by when it might
  // belong to another descriptor. port_ is kept, so a test can close the listener and still name
  // its port as one that refuses.
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  std::string port() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Facts that every file system reports, so that the report reads the same everywhere.
std::function<host::FsFacts(const std::string&)> Facts(const char* type, uint64_t free_bytes, uint64_t total_bytes,
                                                       uint64_t free_inodes, uint64_t total_inodes,
                                                       bool case_folding = false) {
  host::FsFacts facts;
  facts.known = true;
  facts.type = type;
  facts.free_bytes = free_bytes;
  facts.total_bytes = total_bytes;
  facts.free_inodes = free_inodes;
  facts.total_inodes = total_inodes;
  facts.case_folding = case_folding;
  // The facts are captured by value and the path is ignored, so each folder asked about gets the
  // same figures, whatever disk the tests run on.
  return [facts](const std::string&) { return facts; };
}

CheckEnvironment FixedEnvironment() {
  // These values turn up word for word in the expected reports: 10ull << 30 bytes is "10.0 GiB"
  // and 500000 inodes is "500,000". Changing one here means changing those texts too. The timeout
  // only bounds a probe that gets no answer, as a loopback connection is accepted or refused at
  // once.
  CheckEnvironment environment;
  environment.user = "vok (uid 998)";
  environment.fs_facts = Facts("ext4", 10ull << 30, 20ull << 30, 500000, 1000000);
  environment.connect_timeout = std::chrono::milliseconds(2000);
  return environment;
}

CheckReport CheckDrive(const Drive& drive, const CheckEnvironment& environment = FixedEnvironment()) {
  // Only the drive root is set, so the check has to find the settings file at its default place,
  // c/VOK/VOK.Net/Config/VOK.Config below the root, which is where Drive::Settings writes it.
  Options options;
  options.drive_root = drive.root();
  return host::RunCheck(options, environment);
}

// The lines of the report between its first line and its summary.
std::string Body(const std::string& text) {
  // The last "summary: " is taken, so the same word inside an earlier finding does not cut the
  // body short. A text without a line break would start at 0, because npos + 1 wraps to zero.
  const size_t first = text.find('\n') + 1;
  const size_t summary = text.rfind("summary: ");
  return text.substr(first, summary - first);
}

// These are the two notes expected of each writable store folder while ScopedFsPaths holds
// kFallbacks. They come in this order, between the case-folding line and the line on creating
// files.
constexpr char kFallbackWrites[] =
    "  note    no unnamed files: Operation not supported: the server writes each batch to a hidden named temporary first\n"
    "  note    no no-replace rename: a confirmation links the new name and unlinks the old one\n";

TEST(CheckTest, ReportsEveryKindOfFindingOnACopiedDrive) {
  Drive drive;
  Listener database;
  drive.Settings(
      "[VOK.Mobile.VELDOR]\r\nPathXML=D:\\Pedidos\r\nPathXLM=D:\\x\r\nPathXML=D:\\Outro\r\n"
      "[VOK.Mobile.NORTE]\r\nPathXML=D:\\Pedidos\r\n"
      "[VOK.Mobile.LESTE]\r\nPathXML=D:\\Novos\\Pedidos\r\n"
      "[VOK.Mobile.SUL]\r\nPathXML=E:\\Pedidos\r\n"
      "[VOK.Mobile.OESTE]\r\nPathXML=\\\\servidor\\pedidos\r\n"
      "[VOK.Mobile.A/B]\r\nPathXML=D:\\Pedidos\r\n"
      "[vok.mobile.veldor]\r\nPathXML=D:\\Outro\r\n"
      "[VOK.Movel]\r\n"
      "[Outro.Programa]\r\nChave=1\r\n"
      "[VOK.FrameWork]\r\nPathManuais=D:\\Suporte\\Manuais\r\nPathImagens=D:\\Produtos\\Imagens\r\n"
      "DBSuporte=127.0.0.1/" + database.port() + ":/dados/suporte.fdb\r\n");
  // The store is expected to show 7 files in 2 folders: four here and three in antigo. Only files
  // directly in the store folder count as batches, so there is 1 pending and 3 confirmed (the two
  // TM0002 names and TF0003), although the three in antigo end in .xml too.
  drive.File("d/Pedidos/VELDOR/TM0001123420261222000153001000123452.dwl");
  drive.File("d/Pedidos/VELDOR/TM0002123420261222000153001000123452.xml");
  // This name differs from the one before only in letter case, so the temporary folder must lie on
  // a file system that tells case apart. On one that folds case both calls would write one file
  // and the twin would vanish.
  drive.File("d/Pedidos/VELDOR/tm0002123420261222000153001000123452.XML");
  drive.File("d/Pedidos/VELDOR/TF0003.xml");
  drive.File("d/Pedidos/VELDOR/antigo/caf\xE9.xml");          // Latin-1 bytes, not UTF-8
  drive.File("d/Pedidos/VELDOR/antigo/\xE6\x97\xA5.xml");     // a character outside Windows-1252
  drive.File("d/Pedidos/VELDOR/antigo/a:b.xml");              // a name Windows refuses
  drive.File("d/Pedidos/VELDOR/.escondido.xml");              // hidden: passed over
  // The three links take three different paths: fora leaves the drive root and is a warning,
  // quebrado has no target and is a note, and dentro leads to a folder within the store and yields
  // no finding. The files behind dentro are not counted a second time.
  drive.Link("d/Pedidos/VELDOR/fora", "/etc");
  drive.Link("d/Pedidos/VELDOR/quebrado", "nada");
  drive.Link("d/Pedidos/VELDOR/dentro", "antigo");
  // Only a folder in lower case exists for store NORTE, so the check has to find it by ignoring
  // case and say so in a note. VELDOR has an exact match, so the folder Veldor is reported there
  // as a twin instead.
  drive.Folder("d/Pedidos/norte");
  drive.File("d/Pedidos/Veldor/TM0009.dwl");  // a second copy of the store, merged in another case
  drive.File("d/Suporte/Manuais/manual.pdf");
  drive.File("d/Produtos/imagens/x.png");
  // The guard must be alive while the check runs, as it decides which write calls the probes find
  // working. Without it the notes would depend on the kernel and the file system below the
  // temporary folder.
  const vok_test::ScopedFsPaths fallbacks(vok_test::FsPaths::kFallbacks);

  const CheckReport report = CheckDrive(drive);
  const std::string text = host::ReportText(report);
  EXPECT_EQ(text.substr(0, text.find('\n') + 1),
            "vok-httpd check: drive root " + drive.root() + ", settings " + drive.root() +
                "/c/VOK/VOK.Net/Config/VOK.Config, run as vok (uid 998)\n");
  // Stores SUL and OESTE show one line each: with the drive or share folder missing there is
  // nothing to walk, measure or write to. LESTE goes on, because its drive folder d exists and the
  // probes can run there, in the nearest folder that does exist.
  EXPECT_EQ(Body(text),
            "drive root:\n"
            "  ok      drive folders: C:, D:\n"
            "settings file:\n"
            "  ok      settings file C:\\VOK\\VOK.Net\\Config\\VOK.Config is c/VOK/VOK.Net/Config/VOK.Config, on the drive folder c\n"
            "  ok      " + std::to_string(fs::file_size(drive.Path("c/VOK/VOK.Net/Config/VOK.Config"))) + " bytes, readable\n"
            "  ok      encoding ASCII, no byte-order mark\n"
            "  note    line 3: key PathXLM in [VOK.Mobile.VELDOR] is not read by the server\n"
            "  warning line 4: key PathXML again in [VOK.Mobile.VELDOR] (first at line 2): the server reads only the first\n"
            "  warning line 13: section [VOK.Mobile.A/B]: the store code A/B cannot be a folder name, so the server serves no store under it\n"
            "  warning line 15: section [vok.mobile.veldor] again (first at line 1): the server reads only the first\n"
            "  warning line 17: section [VOK.Movel] is not read by the server\n"
            "  note    line 18: section [Outro.Programa] is not read by the server\n"
            "store VELDOR:\n"
            "  ok      PathXML D:\\Pedidos is d/Pedidos, on the drive folder d\n"
            "  ok      store folder D:\\Pedidos\\VELDOR is d/Pedidos/VELDOR, on the drive folder d\n"
            "  warning store folder D:\\Pedidos\\VELDOR has a twin differing only in case, which the server never serves: "
            "d/Pedidos/Veldor (merge them)\n"
            "  ok      1 pending batch (.dwl), 3 confirmed (.xml); 7 files in 2 folders\n"
            "  warning names differing only in case (one hides the other): d/Pedidos/VELDOR: "
            "TM0002123420261222000153001000123452.xml = tm0002123420261222000153001000123452.XML\n"
            "  warning name the host cannot show in Windows-1252 (listed with ?, cannot be asked for): d/Pedidos/VELDOR/antigo/caf\\xE9.xml\n"
            "  warning name the host cannot show in Windows-1252 (listed with ?, cannot be asked for): d/Pedidos/VELDOR/antigo/\xE6\x97\xA5.xml\n"
            "  warning name Windows refuses (cannot be asked for): d/Pedidos/VELDOR/antigo/a:b.xml\n"
            "  warning symbolic link out of the drive root (the back office cannot read through it): d/Pedidos/VELDOR/fora -> /etc\n"
            "  note    symbolic link that leads nowhere: d/Pedidos/VELDOR/quebrado\n"
            "  ok      file system ext4 under d/Pedidos/VELDOR: 10.0 GiB of 20.0 GiB free, 500,000 of 1,000,000 inodes free\n"
            "  ok      the folder does not fold letter case: the server matches other cases itself\n" +
                std::string(kFallbackWrites) +
                "  ok      the user may create, rename and sync files in d/Pedidos/VELDOR\n"
                "store NORTE:\n"
                "  ok      PathXML D:\\Pedidos is d/Pedidos, on the drive folder d\n"
                "  note    store folder D:\\Pedidos\\NORTE is found in another letter case: d/Pedidos/norte, on the drive folder d\n"
                "  ok      0 pending batches (.dwl), 0 confirmed (.xml); 0 files in 1 folder\n"
                "  ok      file system ext4 under d/Pedidos/norte: 10.0 GiB of 20.0 GiB free, 500,000 of 1,000,000 inodes free\n"
                "  ok      the folder does not fold letter case: the server matches other cases itself\n" +
                kFallbackWrites +
                "  ok      the user may create, rename and sync files in d/Pedidos/norte\n"
                "store LESTE:\n"
                "  note    PathXML D:\\Novos\\Pedidos does not exist yet: the first upload makes it below d, on the drive folder d\n"
                "  note    store folder D:\\Novos\\Pedidos\\LESTE does not exist yet: the first upload makes it below d, on the drive folder d\n"
                "  ok      file system ext4 under d: 10.0 GiB of 20.0 GiB free, 500,000 of 1,000,000 inodes free\n"
                "  ok      the folder does not fold letter case: the server matches other cases itself\n" +
                kFallbackWrites +
                "  ok      the user may create, rename and sync files in d\n"
                "store SUL:\n"
                "  error   PathXML E:\\Pedidos: the drive folder e does not exist, and the server never makes one\n"
                "store OESTE:\n"
                "  error   PathXML \\\\servidor\\pedidos: the share folder unc/servidor/pedidos does not exist, and the server never makes one\n"
                "manuals:\n"
                "  ok      PathManuais D:\\Suporte\\Manuais is d/Suporte/Manuais, on the drive folder d\n"
                "  ok      1 file in 1 folder\n"
                "  ok      file system ext4 under d/Suporte/Manuais: 10.0 GiB of 20.0 GiB free, 500,000 of 1,000,000 inodes free\n"
                "  ok      the folder does not fold letter case: the server matches other cases itself\n"
                "images:\n"
                "  note    PathImagens D:\\Produtos\\Imagens is found in another letter case: d/Produtos/imagens, on the drive folder d\n"
                "  ok      1 file in 1 folder\n"
                "  ok      file system ext4 under d/Produtos/imagens: 10.0 GiB of 20.0 GiB free, 500,000 of 1,000,000 inodes free\n"
                "  ok      the folder does not fold letter case: the server matches other cases itself\n"
                "support database:\n"
                "  ok      DBSuporte 127.0.0.1/" + database.port() + ":/dados/suporte.fdb: server 127.0.0.1 port " +
                database.port() + " answers (127.0.0.1:" + database.port() + "; no login tried)\n");
  // The 2 errors are stores SUL and OESTE. The 10 warnings are four on settings lines, the store
  // folder's twin, the twin batch names, three troubled names and the link to /etc. Of the 13
  // notes, 6 are kFallbackWrites repeated for three stores.
  EXPECT_EQ(text.substr(text.rfind("summary: ")), "summary: 2 errors, 10 warnings, 13 notes\n");
  // The worst level found sets the status: 2 with an error, 1 with warnings but no error, and 0
  // when there are only ok lines and notes, as the tests below show.
  EXPECT_EQ(report.ExitStatus(), 2);

  // The JSON holds the same findings in the same order, each with its code.
  const boost::json::value json = boost::json::parse(host::ReportJson(report));
  std::string lines;
  std::string codes;
  for (const auto& section : json.at("sections").as_array()) {
    lines += std::string(section.at("title").as_string()) + ":\n";
    for (const auto& finding : section.at("findings").as_array()) {
      std::string level(finding.at("level").as_string());
      // Padding the level to eight characters rebuilds the column of the text report, "ok" plus
      // six spaces or "warning" plus one, so that the lines made from the JSON can be compared
      // with Body as they are.
      level.resize(8, ' ');
      lines += "  " + level + std::string(finding.at("text").as_string()) + "\n";
      codes += std::string(finding.at("code").as_string()) + " ";
    }
  }
  EXPECT_EQ(lines, Body(text));
  // The text report never shows the codes, so this is where their names and order are held. Codes
  // repeat when a section has several findings of a kind: store LESTE gives path.missing twice,
  // once for PathXML and once for its store folder.
  EXPECT_EQ(codes,
            "root.drives path.exact settings.found settings.encoding settings.unknown-key settings.duplicate-key "
            "settings.bad-store-code settings.duplicate-section settings.unknown-section settings.unknown-section "
            "path.exact path.exact path.case-twin folder.batches folder.case-twins folder.not-cp1252 folder.not-cp1252 "
            "folder.not-windows folder.link-out folder.link-broken fs.space fs.case-folding fs.unnamed fs.rename "
            "fs.create path.exact path.case folder.batches fs.space fs.case-folding fs.unnamed fs.rename fs.create "
            "path.missing path.missing fs.space fs.case-folding fs.unnamed fs.rename fs.create path.drive-missing "
            "path.drive-missing path.exact folder.files fs.space fs.case-folding path.case folder.files fs.space "
            "fs.case-folding db.answers ");
  // The summary is compared as serialized text, so the order of its keys is held as well as the
  // three numbers.
  EXPECT_EQ(boost::json::serialize(json.at("summary")), R"({"errors":2,"warnings":10,"notes":13})");
}

TEST(CheckTest, ACleanDriveExitsZeroAndItsJsonIsExact) {
  Drive drive;
  Listener database;
  drive.Settings("[VOK.Mobile.VELDOR]\nPathXML=D:\\Pedidos\n[VOK.FrameWork]\nPathManuais=D:\\M\nPathImagens=D:\\I\n"
                 "DBSuporte=inet://127.0.0.1:" + database.port() + "/suporte\n");
  drive.File("d/Pedidos/VELDOR/a.xml");
  drive.Folder("d/M");
  drive.Folder("d/I");
  CheckEnvironment environment = FixedEnvironment();
  // A total of 0 inodes reads as "inodes not counted" and must not set off the warning about few
  // free inodes. The case-folding flag switches the other file system line to its second wording.
  // 5ull << 40 bytes is 5 TiB.
  environment.fs_facts = Facts("xfs", 5ull << 40, 6ull << 40, 0, 0, /*case_folding=*/true);
  const vok_test::ScopedFsPaths fallbacks(vok_test::FsPaths::kFallbacks);
  const CheckReport report = CheckDrive(drive, environment);
  const std::string r = drive.root();
  const std::string p = database.port();
  // The % stands for the folder and occurs once, so fs_of needs to replace only the first it
  // finds. The backslash-free folder names can go into the JSON text without escaping.
  const std::string fs_line =
      R"j({"level":"ok","code":"fs.space","text":"file system xfs under %: 5.0 TiB of 6.0 TiB free, inodes not counted"},)j"
      R"j({"level":"ok","code":"fs.case-folding","text":"the folder folds letter case itself (casefold)"})j";
  auto fs_of = [&](const std::string& folder) {
    std::string line = fs_line;
    line.replace(line.find('%'), 1, folder);
    return line;
  };
  // The whole document is compared as one string, so the order of keys, the escaped backslashes
  // and the final line break are part of what is held. An empty folder reads "0 files in 1
  // folder", as the folder the walk starts from is counted.
  EXPECT_EQ(host::ReportJson(report),
            R"j({"drive_root":")j" + r + R"j(","settings":")j" + r + R"j(/c/VOK/VOK.Net/Config/VOK.Config","user":"vok (uid 998)",)j"
            R"j("sections":[{"title":"drive root","findings":[{"level":"ok","code":"root.drives","text":"drive folders: C:, D:"}]},)j"
            R"j({"title":"settings file","findings":[{"level":"ok","code":"path.exact","text":"settings file C:\\VOK\\VOK.Net\\Config\\VOK.Config is c/VOK/VOK.Net/Config/VOK.Config, on the drive folder c"},)j"
            R"j({"level":"ok","code":"settings.found","text":")j" + std::to_string(fs::file_size(drive.Path("c/VOK/VOK.Net/Config/VOK.Config"))) + R"j( bytes, readable"},)j"
            R"j({"level":"ok","code":"settings.encoding","text":"encoding ASCII, no byte-order mark"}]},)j"
            R"j({"title":"store VELDOR","findings":[{"level":"ok","code":"path.exact","text":"PathXML D:\\Pedidos is d/Pedidos, on the drive folder d"},)j"
            R"j({"level":"ok","code":"path.exact","text":"store folder D:\\Pedidos\\VELDOR is d/Pedidos/VELDOR, on the drive folder d"},)j"
            R"j({"level":"ok","code":"folder.batches","text":"0 pending batches (.dwl), 1 confirmed (.xml); 1 file in 1 folder"},)j" +
                fs_of("d/Pedidos/VELDOR") +
                R"j(,{"level":"note","code":"fs.unnamed","text":"no unnamed files: Operation not supported: the server writes each batch to a hidden named temporary first"},)j"
                R"j({"level":"note","code":"fs.rename","text":"no no-replace rename: a confirmation links the new name and unlinks the old one"},)j"
                R"j({"level":"ok","code":"fs.create","text":"the user may create, rename and sync files in d/Pedidos/VELDOR"}]},)j"
                R"j({"title":"manuals","findings":[{"level":"ok","code":"path.exact","text":"PathManuais D:\\M is d/M, on the drive folder d"},)j"
                R"j({"level":"ok","code":"folder.files","text":"0 files in 1 folder"},)j" +
                fs_of("d/M") +
                R"j(]},{"title":"images","findings":[{"level":"ok","code":"path.exact","text":"PathImagens D:\\I is d/I, on the drive folder d"},)j"
                R"j({"level":"ok","code":"folder.files","text":"0 files in 1 folder"},)j" +
                fs_of("d/I") +
                R"j(]},{"title":"support database","findings":[{"level":"ok","code":"db.answers","text":"DBSuporte inet://127.0.0.1:)j" + p +
                R"j(/suporte: server 127.0.0.1 port )j" + p + R"j( answers (127.0.0.1:)j" + p +
                R"j(; no login tried)"}]}],"summary":{"errors":0,"warnings":0,"notes":2}})j"
                "\n");
  // The two notes on the fallback writes do not raise the status.
  EXPECT_EQ(report.ExitStatus(), 0);
}

// The switch has no default, so a compiler that warns of unhandled enumerators points here when a
// level is added. The last return is reached only by a value outside the enumeration.
const char* LevelName(host::Level level) {
  switch (level) {
    case host::Level::kOk: return "ok";
    case host::Level::kNote: return "note";
    case host::Level::kWarning: return "warning";
    case host::Level::kError: return "error";
  }
  return "?";
}

// The findings of `code`'s family ("fs.", "path.") of the section titled
// `title`, as lines of level, code and text.
std::string Lines(const CheckReport& report, const std::string& title, const std::string& family) {
  // An unknown title gives an empty string and no failure of its own, so a caller that expects no
  // lines should be sure of the title it passes. rfind with position 0 looks at the start of the
  // code only, which makes it a prefix test.
  std::string lines;
  for (const host::CheckSection& section : report.sections) {
    if (section.title != title) continue;
    for (const host::Finding& f : section.findings) {
      if (f.code.rfind(family, 0) == 0) lines += std::string(LevelName(f.level)) + " " + f.code + " " + f.text + "\n";
    }
  }
  return lines;
}

TEST(CheckTest, StorePathsAndWhereTheyLead) {
  // This is the common end of the warning for a store folder outside the drive root. The note for
  // PathXML itself leading out, in the D:\Acima case, does not carry it.
  constexpr char kReads[] =
      "listaarquivos hands out every file below it, and lerxml and importarxml read and rename those files";
  struct Case {
    const char* path_xml;
    std::string lines;  // % stands for the folder outside the drive root
  } cases[] = {
      {"D:\\Pe|didos", "error path.invalid PathXML D:\\Pe|didos is not a path Windows takes: The filename, directory name, or volume label syntax is incorrect\n"},
      // A character shown as an escape makes every backslash one too.
      {"D:\\x41\\P\x01", "error path.invalid PathXML D:\\x5Cx41\\x5CP\\x01 is not a path Windows takes: The filename, directory name, or volume label syntax is incorrect\n"},
      {"D:\\Links", "ok path.exact PathXML D:\\Links is d/Links, on the drive folder d\n"
                     "note path.case-link store folder D:\\Links\\VELDOR is found in another letter case through the "
                     "symbolic link d/Links/veldor, on the drive folder d, which the server follows for every action\n"},
      {"D:\\Arquivo", "ok path.exact PathXML D:\\Arquivo is d/Arquivo, on the drive folder d\n"
                       "error path.not-folder store folder D:\\Arquivo\\VELDOR is d/Arquivo/VELDOR, which is not a folder\n"},
      {"D:\\Fora", "ok path.exact PathXML D:\\Fora is d/Fora, on the drive folder d\n"
                    "ok path.exact store folder D:\\Fora\\VELDOR is d/Fora/VELDOR, on the drive folder d\n"
                    "warning path.link-out store folder D:\\Fora\\VELDOR leads out of the drive root, to %, and is "
                    "served from there: " + std::string(kReads) + "\n"},
      {"D:\\ForaCaixa", "ok path.exact PathXML D:\\ForaCaixa is d/ForaCaixa, on the drive folder d\n"
                         "note path.case-link store folder D:\\ForaCaixa\\VELDOR is found in another letter case through "
                         "the symbolic link d/ForaCaixa/Veldor, on the drive folder d, which the server follows for every action\n"
                         "warning path.link-out store folder D:\\ForaCaixa\\VELDOR leads out of the drive root, to %, and "
                         "is served from there: " + std::string(kReads) + "\n"},
      {"D:\\Acima", "ok path.exact PathXML D:\\Acima is d/Acima, on the drive folder d\n"
                     "note path.link-out PathXML D:\\Acima leads out of the drive root, to %, and is served from there\n"
                     "ok path.exact store folder D:\\Acima\\VELDOR is d/Acima/VELDOR, on the drive folder d\n"
                     "warning path.link-out store folder D:\\Acima\\VELDOR leads out of the drive root, to %/VELDOR, and "
                     "is served from there: " + std::string(kReads) + "\n"},
      {"D:\\Novos\\..\\Links", "warning path.dot-dot PathXML D:\\Novos\\..\\Links holds \"..\", which the server follows by "
                               "name, one folder up and never above the drive: write the folder it means\n"
                               "ok path.exact PathXML D:\\Novos\\..\\Links is d/Links, on the drive folder d\n"
                               "note path.case-link store folder D:\\Novos\\..\\Links\\VELDOR is found in another letter "
                               "case through the symbolic link d/Links/veldor, on the drive folder d, which the server "
                               "follows for every action\n"},
      {"", "warning path.empty PathXML is empty: the store folder is \\VELDOR on drive C:\n"
           "note path.missing store folder \\VELDOR does not exist yet: the first upload makes it below c, on the drive folder c\n"},
  };
  // Each case gets a new drive holding the same folders and links, and only PathXML differs. The
  // last case, with an empty PathXML, works because the settings file has already made the drive
  // folder c, below which the store folder would be made.
  for (const Case& c : cases) {
    Drive drive;
    drive.Folder("d/Links/real");
    // The only entry for the store here is a link in lower case, so finding it takes both the
    // search that ignores case and the following of a link, and the one note has to tell both.
    drive.Link("d/Links/veldor", "real");
    // A plain file stands where the store folder should be. The path is found exactly, yet the
    // report must be an error and not an ok line.
    drive.File("d/Arquivo/VELDOR");
    drive.Folder("d/Fora");
    drive.Folder("d/ForaCaixa");
    // The folder lies beside the root but its path begins with the root's whole text: for a root
    // ending in "-0" it ends in "-0-fora". A check that compared only the characters, without the
    // slash, would take it for a folder inside.
    const std::string outside = drive.root() + "-fora";
    // The VELDOR folder within it serves the D:\Acima case, where PathXML is the link and the
    // store is an ordinary folder behind it. That is why the expected target there is %/VELDOR and
    // not %.
    fs::create_directories(outside + "/VELDOR");
    drive.Link("d/Fora/VELDOR", outside);
    drive.Link("d/ForaCaixa/Veldor", outside);
    drive.Link("d/Acima", outside);  // PathXML itself leads out: its store folder is what the link holds
    drive.Settings(std::string("[VOK.Mobile.VELDOR]\nPathXML=") + c.path_xml + "\n");
    std::string lines = c.lines;
    // D:\Acima names the outside folder twice, so the replacement repeats until no % is left. It
    // ends only as long as the temporary folder's own path holds no %.
    for (size_t at; (at = lines.find('%')) != std::string::npos;) lines.replace(at, 1, outside);
    EXPECT_EQ(Lines(CheckDrive(drive), "store VELDOR", "path."), lines) << c.path_xml;
    fs::remove_all(outside);
  }
}

TEST(CheckTest, FileSystemFigures) {
  // The first case sits below both limits: 512 MiB is less than 1 GiB, and 99,999 inodes are one
  // fewer than 100,000. The second has room enough and no inode count, so being read-only is its
  // one error. The third is a default FsFacts, for which a single warning replaces the lines on
  // space and case.
  struct Case {
    std::function<host::FsFacts(const std::string&)> facts;
    std::string lines;  // without the write probes
  } cases[] = {
      {Facts("nfs", 512ull << 20, 4ull << 30, 99999, 200000),
       "ok fs.space file system nfs under d/P/X: 512.0 MiB of 4.0 GiB free, 99,999 of 200,000 inodes free\n"
       "warning fs.low-space less than 1.0 GiB free\n"
       "warning fs.low-inodes fewer than 100,000 inodes free\n"
       "ok fs.case-folding the folder does not fold letter case: the server matches other cases itself\n"},
      {[](const std::string&) {
         // Facts returns a function, so it is called once with an ignored path to get the figures,
         // and then the one field it does not cover is set.
         host::FsFacts facts = Facts("ext4", 2ull << 30, 4ull << 30, 0, 0)("");
         facts.read_only = true;
         return facts;
       },
       "ok fs.space file system ext4 under d/P/X: 2.0 GiB of 4.0 GiB free, inodes not counted\n"
       "error fs.read-only mounted read-only: no batch can be written\n"
       "ok fs.case-folding the folder does not fold letter case: the server matches other cases itself\n"},
      {[](const std::string&) { return host::FsFacts{}; },
       "warning fs.unknown the file system under d/P/X tells nothing of itself\n"},
  };
  for (const Case& c : cases) {
    Drive drive;
    drive.Folder("d/P/X");
    drive.Settings("[VOK.Mobile.X]\nPathXML=D:\\P\n");
    CheckEnvironment environment = FixedEnvironment();
    environment.fs_facts = c.facts;
    std::string lines = Lines(CheckDrive(drive, environment), "store X", "fs.");
    // This cuts from the start of the line that holds fs.unnamed, where the write probes begin, as
    // their outcome depends on the real file system. When no such line exists, find gives npos,
    // the search starts from the last line break, and erasing from the end removes nothing.
    lines.erase(lines.rfind('\n', lines.find("fs.unnamed")) + 1);
    EXPECT_EQ(lines, c.lines);
  }
}

// `ascii` as UTF-16 bytes, little-endian or big-endian.
std::string Utf16(std::string_view ascii, bool big_endian = false) {
  // Each character becomes one two-byte unit with a zero high byte, which is right for ASCII only.
  // "Q" gives 51 00 in little-endian order and 00 51 in big-endian order. No byte-order mark is
  // added, so the callers put it in front.
  std::string bytes;
  for (char c : ascii) {
    bytes += big_endian ? '\0' : c;
    bytes += big_endian ? c : '\0';
  }
  return bytes;
}

// A UTF-16LE settings file cut by a lone low surrogate in the value of line 4.
const std::string kCutBefore = "[VOK.Mobile.X]\r\nPathXML=D:\\P\r\n[VOK.Mobile.Y]\r\nPathXML=D:\\";
// The bytes 00 DC are the unit U+DC00 in little-endian order, a second half with no first half
// before it. Their length is given because the literal starts with a zero byte. kCutBefore has 57
// characters, so the bad unit is at byte 2 + 2 * 57 = 116, counted from the mark.
const std::string kCutSettings = "\xFF\xFE" + Utf16(kCutBefore) + std::string("\x00\xDC", 2) +
                                 Utf16("Q\r\n[VOK.FrameWork]\r\nPathManuais=D:\\M\r\n");

TEST(CheckTest, SettingsFileEncodingsAndFailures) {
  struct Case {
    const char* name;
    std::string bytes;  // empty: no file
    std::string lines;  // the settings file's findings after its path
    int exit_status;
  } cases[] = {
      {"absent", "", "  error   c/VOK/VOK.Net/Config/VOK.Config cannot be found (No such file or directory): the server reads every value as empty\n", 2},
      {"ANSI", "[VOK.Mobile.CAF\xC9]\r\nPathXML=D:\\P\r\n",
       "  ok      encoding ANSI (Windows-1252), no byte-order mark\n", 0},
      {"UTF-8", "[VOK.Mobile.CAF\xC3\x89]\nPathXML=D:\\P\n",
       "  ok      encoding UTF-8, no byte-order mark\n"
       "  warning UTF-8 text is read as Windows-1252, so each letter outside ASCII in a path or store code reads as two "
       "(\xC3\xA9 as \xC3\x83\xC2\xA9) and finds no file: save it as ANSI (Windows-1252)\n", 1},
      {"UTF-8, mark", "\xEF\xBB\xBF[VOK.Mobile.X]\nPathXML=D:\\P\n",
       "  ok      encoding UTF-8, byte-order mark EF BB BF\n", 0},
      {"UTF-16", std::string("\xFF\xFE[\0X\0]\0\r\0\n\0", 12),
       "  ok      encoding UTF-16LE, byte-order mark FF FE\n"
       "  note    line 1: section [X] is not read by the server\n"
       "  warning no section [VOK.Mobile.<store code>]: the server knows no store folder\n", 1},
      // Text the server reads only in part is a warning, never an "ok".
      {"UTF-16, lone surrogate", kCutSettings,
       "  ok      encoding UTF-16LE, byte-order mark FF FE\n"
       "  warning line 4: the server stops reading the file here, at a UTF-16 surrogate without its partner (at byte " +
           std::to_string(2 + 2 * kCutBefore.size()) +
           "); it loses the rest of [VOK.Mobile.Y], [VOK.FrameWork]: save it again as ANSI (Windows-1252)\n", 1},
      {"UTF-16BE, odd last byte", "\xFE\xFF" + Utf16("[VOK.Mobile.X]\r\nPathXML=D:\\P\r\n", true) + "\n",
       "  ok      encoding UTF-16BE, byte-order mark FE FF\n"
       "  warning line 3: the server stops reading the file here, at an odd last byte; no section loses a line: "
       "save it again as ANSI (Windows-1252)\n", 1},
      {"UTF-16BE, odd byte ending a key", "\xFE\xFF" + Utf16("[VOK.Mobile.X]\r\nPathXML=D:\\P", true) + "x",
       "  ok      encoding UTF-16BE, byte-order mark FE FF\n"
       "  warning line 2: the server stops reading the file here, at an odd last byte; no section loses a line: "
       "save it again as ANSI (Windows-1252)\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Drive drive;
    drive.Folder("d/P/X");
    // With no bytes the file is not written, and the folders above it are not made either, so the
    // check starts with nothing at its settings path.
    if (!c.bytes.empty()) drive.Settings(c.bytes);
    const CheckReport report = CheckDrive(drive);
    std::string lines;
    // Section 0 is the drive root and section 1 the settings file. at() throws if the section is
    // missing, so the test fails there instead of reading past the end.
    for (const host::Finding& f : report.sections.at(1).findings) {
      if (f.code == "path.exact" || f.code == "path.missing") continue;  // the settings file's path
      std::string level = f.level == host::Level::kOk ? "ok" : f.level == host::Level::kNote ? "note"
                          : f.level == host::Level::kWarning ? "warning" : "error";
      level.resize(8, ' ');
      lines += "  " + level + f.text + "\n";
    }
    // A file that is absent has no size to report, so its expected text is the error line alone.
    const std::string expected =
        c.bytes.empty() ? c.lines : "  ok      " + std::to_string(c.bytes.size()) + " bytes, readable\n" + c.lines;
    EXPECT_EQ(lines, expected);
    // No case names the support database: a warning at least.
    EXPECT_EQ(report.ExitStatus(), std::max(c.exit_status, 1));
  }
}

TEST(CheckTest, KeysAndSectionsRepeatedInAnyLetterCaseAreWarnedOf) {
  // The third case holds the letters C7 and E7, upper and lower case of one letter in
  // Windows-1252, so folding only A to Z would miss the repeat. The report is UTF-8, which is why
  // the byte E7 is expected as C3 A7.
  struct Case {
    const char* settings;
    const char* warning;
  } cases[] = {
      {"[VOK.Mobile.X]\nPathXML=D:\\P\npathxml=D:\\Q\n",
       "line 3: key pathxml again in [VOK.Mobile.X] (first at line 2): the server reads only the first"},
      {"[VOK.FrameWork]\nPathManuais=D:\\P\nPATHMANUAIS=D:\\Q\n",
       "line 3: key PATHMANUAIS again in [VOK.FrameWork] (first at line 2): the server reads only the first"},
      {"[VOK.Mobile.A\xC7O]\nPathXML=D:\\P\n[vok.mobile.a\xE7o]\nPathXML=D:\\Q\n",
       "line 3: section [vok.mobile.a\xC3\xA7o] again (first at line 1): the server reads only the first"},
  };
  for (const Case& c : cases) {
    Drive drive;
    drive.Folder("d/P");
    drive.Settings(c.settings);
    const CheckReport report = CheckDrive(drive);
    std::string warnings;
    for (const host::Finding& f : report.sections.at(1).findings) {
      // The prefix takes in both settings.duplicate-key and settings.duplicate-section, so one
      // loop serves both kinds. The comparison also fails if a case yields a second warning of
      // either kind.
      if (f.code.starts_with("settings.duplicate")) warnings += std::string(LevelName(f.level)) + " " + f.text + "\n";
    }
    EXPECT_EQ(warnings, "warning " + std::string(c.warning) + "\n") << c.settings;
  }
}

TEST(CheckTest, ASettingsFileThatCannotBeReadIsAnError) {
  Drive drive;
  // A folder of that name is found by the path search, so the first finding is about the path and
  // only the reading fails. This is the difference from the absent file, which is reported as not
  // found.
  drive.Folder("c/VOK/VOK.Net/Config/VOK.Config");  // a folder in the file's place
  const CheckReport report = CheckDrive(drive);
  const auto& findings = report.sections.at(1).findings;
  // The size is asserted and not merely expected, because the next lines index the second finding.
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[1].code, "settings.unreadable");
  EXPECT_EQ(findings[1].text, "c/VOK/VOK.Net/Config/VOK.Config cannot be read: Access is denied (error 5)");
  EXPECT_EQ(report.ExitStatus(), 2);
}

// Makes one of the calls of the server's writes fail.
class FailingCalls : public platform::FsCallsWrapper {
 public:
  // Constructing the object puts it in the place of the process-wide file calls, and destroying it
  // takes it out again, so it must outlive the check and two of them must not overlap. Calls not
  // overridden here go on to the host's own.
  FailingCalls() : FsCallsWrapper(platform::HostFsCalls()) { platform::SetFsCalls(this); }
  ~FailingCalls() override { platform::SetFsCalls(nullptr); }
  // An unnamed_errno of 0 lets the real call through. Otherwise the call fails as a system call
  // does, with -1 returned and the reason in errno, since the errno value decides what the caller
  // does next.
  int OpenUnnamed(const char* folder, int flags, mode_t mode) override {
    if (unnamed_errno == 0) return FsCallsWrapper::OpenUnnamed(folder, flags, mode);
    errno = unnamed_errno;
    return -1;
  }
  // This fails for each call, so a confirmation has to take the second way, linking the new name
  // and unlinking the old one. Link then decides whether that way works.
  int RenameNoReplace(const char*, const char*) override {
    errno = EINVAL;  // no such rename here
    return -1;
  }
  int Link(const char* from, const char* to) override {
    if (!fail_link) return FsCallsWrapper::Link(from, to);
    errno = EPERM;
    return -1;
  }
  // The defaults describe a host without unnamed files but with working links. A test changes them
  // after construction and before it runs the check.
  int unnamed_errno = EOPNOTSUPP;
  bool fail_link = false;
};

TEST(CheckTest, WriteProbesReportWhatFailsAndLeaveNothingBehind) {
  // The two error numbers lead to different ends. EACCES means the user has no right to write, so
  // the probe stops with one error. EOPNOTSUPP means only that unnamed files are lacking, so the
  // probe goes on with a named temporary and reaches the rename, which fails when the link is
  // refused.
  struct Case {
    int unnamed_errno;
    bool fail_link;
    std::string lines;
  } cases[] = {
      {EACCES, false, "  error   the user may not create files in d/P/X: Permission denied\n"},
      {EOPNOTSUPP, true,
       std::string("  note    no unnamed files: Operation not supported: the server writes each batch to a hidden named temporary first\n") +
           "  error   files cannot be renamed here (no no-replace rename, and link: Operation not permitted): every "
           "confirmation answers Erro\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    Drive drive;
    drive.Settings("[VOK.Mobile.X]\nPathXML=D:\\P\n");
    drive.File("d/P/X/a.dwl");
    // The names are collected before the failing calls are installed and compared after the check.
    // A probe that stops half way must still have removed its temporary, hidden names included.
    const std::set<std::string> before = drive.Names();
    FailingCalls calls;
    calls.unnamed_errno = c.unnamed_errno;
    calls.fail_link = c.fail_link;
    const CheckReport report = CheckDrive(drive);
    std::string lines;
    for (const host::Finding& f : report.sections.at(2).findings) {
      // The space and case lines are left out because the test is about the write probes. Anything
      // else that the probes report, an ok line included, is kept and would make the comparison
      // fail.
      if (f.code.rfind("fs.", 0) != 0 || f.code == "fs.space" || f.code == "fs.case-folding") continue;
      lines += std::string(f.level == host::Level::kError ? "  error   " : "  note    ") + f.text + "\n";
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(report.ExitStatus(), 2);
    EXPECT_EQ(drive.Names(), before);
  }
}

TEST(CheckTest, TheServersOwnWritePathsLeaveNothingBehind) {
  Drive drive;
  drive.Settings("[VOK.Mobile.X]\nPathXML=D:\\P\n");
  drive.File("d/P/X/a.dwl");
  const std::set<std::string> before = drive.Names();
  // Both ways of writing are tried in turn on the same drive, so a file left by the first would
  // show in the comparison after either run.
  for (vok_test::FsPaths paths : {vok_test::FsPaths::kFast, vok_test::FsPaths::kFallbacks}) {
    const vok_test::ScopedFsPaths scoped(paths);
    const CheckReport report = CheckDrive(drive);
    bool created = false;
    // Without this flag the test could pass for the wrong reason: probes that never created a file
    // leave nothing behind either.
    for (const host::Finding& f : report.sections.at(2).findings) created = created || (f.code == "fs.create" && f.level == host::Level::kOk);
    EXPECT_TRUE(created) << host::ReportText(report);
    EXPECT_EQ(drive.Names(), before);
  }
}

TEST(CheckTest, DatabaseNames) {
  // A missing port is expected as 3050, the usual Firebird port, and a service name such as gds_db
  // is kept as text. One letter before the colon is a Windows drive and not a server, so
  // D:\Dados\SUPORTE.GDB has an empty host. The brackets of an IPv6 address are dropped.
  struct Case {
    const char* name;
    const char* host;
    const char* port;
    const char* path;
    const char* error = "";
  } cases[] = {
      {"servidor:D:\\Dados\\SUPORTE.GDB", "servidor", "3050", "D:\\Dados\\SUPORTE.GDB"},
      {"127.0.0.1:/var/lib/firebird/suporte.fdb", "127.0.0.1", "3050", "/var/lib/firebird/suporte.fdb"},
      {"db.example/3051:suporte", "db.example", "3051", "suporte"},
      {"db/gds_db:suporte", "db", "gds_db", "suporte"},
      {"[::1]:/x.fdb", "::1", "3050", "/x.fdb"},
      {"[::1]/3052:/x.fdb", "::1", "3052", "/x.fdb"},
      {"inet://db:3053/suporte", "db", "3053", "suporte"},
      {"inet6://[::1]:3054/x", "::1", "3054", "x"},
      {"inet4://db/x", "db", "3050", "x"},
      {"D:\\Dados\\SUPORTE.GDB", "", "3050", "D:\\Dados\\SUPORTE.GDB"},
      {"/var/lib/firebird/suporte.fdb", "", "3050", "/var/lib/firebird/suporte.fdb"},
      {"xnet://suporte", "", "3050", "", "a protocol this host has not (only inet:// reaches a server here)"},
      {"inet://db", "", "3050", "", "no path after the server"},
      {"db/:x", "db", "", "x", "no server in the name"},
  };
  for (const Case& c : cases) {
    const host::DatabaseAddress address = host::ParseDatabaseName(c.name);
    EXPECT_EQ(address.error, c.error) << c.name;
    // When an error is expected and no host was found, the other columns of the case are not
    // compared. The error text is then what the case holds.
    if (*c.error != '\0' && address.host.empty()) continue;
    EXPECT_EQ(address.host, c.host) << c.name;
    EXPECT_EQ(address.port, c.port) << c.name;
    EXPECT_EQ(address.path, c.path) << c.name;
  }
}

TEST(CheckTest, DatabaseServerThatIsNotThere) {
  Drive drive;
  // Opening a listener and closing it again gives a port that was free a moment ago and has nobody
  // listening, so a connection to it is refused at once and does not run into the timeout.
  Listener closed;
  const std::string port = closed.port();
  closed.Close();
  struct Case {
    std::string value;
    std::string line;
  } cases[] = {
      {"127.0.0.1/" + port + ":/x.fdb",
       "error   DBSuporte 127.0.0.1/" + port + ":/x.fdb: server 127.0.0.1 port " + port +
           " refuses connections (127.0.0.1:" + port + ": Connection refused)"},
      {"D:\\Dados\\SUPORTE.GDB",
       "error   DBSuporte D:\\Dados\\SUPORTE.GDB names no server: the login check attaches through a server only (host:path)"},
      {"", "warning DBSuporte in [VOK.FrameWork] is empty: the manual list and downloads answer empty"},
  };
  // The folder serves as both the manuals and the images folder. The loop rewrites only the
  // settings file, so the drive stays the same and DBSuporte is the one thing that changes.
  drive.Folder("d/M");
  for (const Case& c : cases) {
    drive.Settings("[VOK.FrameWork]\nPathManuais=D:\\M\nPathImagens=D:\\M\nDBSuporte=" + c.value + "\n");
    const CheckReport report = CheckDrive(drive);
    // The database section is the last of the report, which the title check confirms before its
    // findings are used. The reference points into report, so report has to stay alive for the
    // rest of the loop.
    const host::CheckSection& section = report.sections.back();
    ASSERT_EQ(section.title, "support database");
    ASSERT_EQ(section.findings.size(), 1u);
    const std::string text = host::ReportText(report);
    // The search includes the section title and the padded level, so the line must come directly
    // below the title and with the right level. The same text elsewhere in the report does not
    // count.
    EXPECT_NE(text.find("support database:\n  " + c.line + "\n"), std::string::npos) << text;
  }
}

TEST(CheckTest, DatabaseServerAnsweringOnOneOfSeveralAddresses) {
  Listener open;
  Listener closed;
  const std::string closed_port = closed.port();
  closed.Close();
  auto address = [](const std::string& port) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    return in;
  };
  // The port that answers is placed first and then second, so an address that refuses must not end
  // the probe. The detail names the address that answered, or when none did, an address with its
  // error text.
  struct Case {
    std::vector<std::string> ports;  // the addresses in the order tried
    host::PortState state;
    std::string detail;
  } cases[] = {
      {{open.port(), closed_port}, host::PortState::kAnswers, "127.0.0.1:" + open.port()},
      {{closed_port, open.port()}, host::PortState::kAnswers, "127.0.0.1:" + open.port()},
      {{closed_port, closed_port}, host::PortState::kRefused, "127.0.0.1:" + closed_port + ": Connection refused"},
  };
  for (const Case& c : cases) {
    std::vector<sockaddr_in> addresses;
    // The addresses are all stored before a pointer to one is taken, because push_back may move
    // the elements. The list below is made at its full size for the same reason, as its entries
    // point at each other.
    for (const std::string& port : c.ports) addresses.push_back(address(port));
    // The entries are value-initialized, so the fields not set below are zero or null. The list is
    // built by hand to control the order of the addresses, and since getaddrinfo did not allocate
    // it, freeaddrinfo must not be called on it.
    std::vector<addrinfo> list(addresses.size());
    for (size_t i = 0; i < list.size(); ++i) {
      list[i].ai_family = AF_INET;
      list[i].ai_socktype = SOCK_STREAM;
      list[i].ai_addr = reinterpret_cast<sockaddr*>(&addresses[i]);
      list[i].ai_addrlen = sizeof(sockaddr_in);
      list[i].ai_next = i + 1 < list.size() ? &list[i + 1] : nullptr;
    }
    std::string detail;
    EXPECT_EQ(host::ProbeAddresses(list.data(), std::chrono::milliseconds(2000), detail), c.state) << c.ports[0];
    EXPECT_EQ(detail, c.detail) << c.ports[0];
  }
}

TEST(CheckTest, FoldersTheListingsCannotOpenAreErrorsNamingTheListing) {
  Drive drive;
  drive.Settings("[VOK.Mobile.X]\nPathXML=D:\\P\n[VOK.Mobile.Y]\nPathXML=D:\\Q\n"
                 "[VOK.FrameWork]\nPathManuais=D:\\M\nPathImagens=D:\\I\nDBSuporte=\n");
  // The same name does different harm on a folder and on a file. The listing has to open a folder
  // by its name, so it fails as a whole, which is an error. A file's name is only shown, with ?
  // for the character, which is a warning.
  drive.File("d/P/X/\xE6\x97\xA5/a.xml");  // a folder name without a Windows-1252 form
  drive.File("d/P/X/\xE6\x97\xA5.xml");    // a file of such a name is only listed with "?"
  drive.Folder("d/M/a:b");                  // a folder name Windows refuses
  drive.File("d/I/caf\xE9/b.png");          // Latin-1 bytes, not UTF-8
  drive.Folder("d/Q/Y/real");
  // A link to a folder is neither entered nor counted: store Y has 2 folders, Y itself and real.
  // Its name is therefore only a warning, although a true folder of that name in store X is an
  // error.
  drive.Link("d/Q/Y/\xE6\x97\xA5", "real");   // a link to a folder, which the listings pass over
  const CheckReport report = CheckDrive(drive);
  EXPECT_EQ(Lines(report, "store X", "folder."),
            "ok folder.batches 0 pending batches (.dwl), 1 confirmed (.xml); 2 files in 2 folders\n"
            "warning folder.not-cp1252 name the host cannot show in Windows-1252 (listed with ?, cannot be asked for): "
            "d/P/X/\xE6\x97\xA5.xml\n"
            "error folder.breaks-listing folder name the host cannot show in Windows-1252, so listaarquivos of this "
            "store fails as a whole: d/P/X/\xE6\x97\xA5\n");
  EXPECT_EQ(Lines(report, "store Y", "folder."),
            "ok folder.batches 0 pending batches (.dwl), 0 confirmed (.xml); 0 files in 2 folders\n"
            "warning folder.not-cp1252 name the host cannot show in Windows-1252 (listed with ?, cannot be asked for): "
            "d/Q/Y/\xE6\x97\xA5\n");
  EXPECT_EQ(Lines(report, "manuals", "folder."),
            "ok folder.files 0 files in 2 folders\n"
            "error folder.breaks-listing folder name Windows refuses, so listamanuais fails as a whole: d/M/a:b\n");
  // The file in the folder with the Latin-1 name is counted, so the check's own walk enters
  // folders that the server's listing cannot open. The lone byte is shown as \xE9, because it has
  // no UTF-8 reading.
  EXPECT_EQ(Lines(report, "images", "folder."),
            "ok folder.files 1 file in 2 folders\n"
            "error folder.breaks-listing folder name the host cannot show in Windows-1252, so imagens fails as a "
            "whole: d/I/caf\\xE9\n");
  EXPECT_EQ(report.ExitStatus(), 2);

  // The verdicts are the server's: its listings fail at those folders, and
  // only there.
  std::vector<std::string> images;
  // These calls use the server's own listing code on D: paths. Nothing in the test but CheckDrive
  // ties D: to this drive, so they belong after it.
  EXPECT_THROW(vok::ListFilesText("D:\\P\\X", "*.*"), platform::IoError);
  EXPECT_THROW(vok::ListFilesText("D:\\M", "*.*"), platform::IoError);
  EXPECT_THROW(vok::CollectFiles("D:\\I", "*.png", images), platform::IoError);
  // Store Y holds only an empty folder and a link to it, so the listing is empty and does not
  // throw. This is the counterpart of the check giving a warning there and no error.
  EXPECT_EQ(vok::ListFilesText("D:\\Q\\Y", "*.*"), "");
}

TEST(CheckTest, LinksToFilesAreJudgedAsTheListingsJudgeThem) {
  Drive drive;
  // Both stores share one PathXML, so the store folders are d/P/X and d/P/Y while d/P itself is
  // none. A link to d/P/TM3.xml therefore leads into no store folder although it stays within the
  // drive root.
  drive.Settings("[VOK.Mobile.X]\nPathXML=D:\\P\n[VOK.Mobile.Y]\nPathXML=D:\\P\n"
                 "[VOK.FrameWork]\nPathManuais=D:\\M\nPathImagens=D:\\I\nDBSuporte=\n");
  const std::string outside = drive.root() + "-fora";
  fs::create_directories(outside);
  std::ofstream(outside + "/o.xml") << "o";
  drive.File("d/P/X/TM1.xml", "1");
  drive.File("d/P/Y/TM2.xml", "2");
  drive.File("d/P/TM3.xml", "3");  // beside the store folders
  drive.Link("d/P/X/own.xml", "TM1.xml");
  // A link into the folder of another store is listed like one into the store's own, so neither of
  // these two may bring a finding. The next two lead to no store folder, one within the drive root
  // and one outside it, and get the same warning.
  drive.Link("d/P/X/other.xml", "../Y/TM2.xml");
  drive.Link("d/P/X/beside.xml", "../TM3.xml");
  drive.Link("d/P/X/out.xml", outside + "/o.xml");
  drive.File("d/M/m.pdf");
  // The target is in a store folder, which would do for the store listing. For manuals the bound
  // is the manuals folder itself, so the link is left out there.
  drive.Link("d/M/store.xml", "../P/X/TM1.xml");
  drive.Folder("d/I");
  drive.Link("d/I/o.png", outside + "/o.xml");  // the image list names every link to a file
  drive.Link("d/I/fora", outside);              // and passes over links to folders
  const CheckReport report = CheckDrive(drive);
  const std::string root = drive.root();
  // The prefix folder.link covers the unlisted, outgoing and broken kinds together, so the
  // comparison also shows that the links own.xml and other.xml brought none of them.
  EXPECT_EQ(Lines(report, "store X", "folder.link"),
            "warning folder.link-unlisted symbolic link to a file in no store folder, which listaarquivos leaves out "
            "(lerxml and importarxml refuse it): d/P/X/beside.xml -> " + root + "/d/P/TM3.xml\n"
            "warning folder.link-unlisted symbolic link to a file in no store folder, which listaarquivos leaves out "
            "(lerxml and importarxml refuse it): d/P/X/out.xml -> " + outside + "/o.xml\n");
  EXPECT_EQ(Lines(report, "manuals", "folder.link"),
            "warning folder.link-unlisted symbolic link to a file outside the manuals folder, which listamanuais "
            "leaves out (lermanuais refuses it): d/M/store.xml -> " + root + "/d/P/X/TM1.xml\n");
  EXPECT_EQ(Lines(report, "images", "folder.link"),
            "warning folder.link-out symbolic link out of the drive root (the back office cannot read through it): "
            "d/I/fora -> " + outside + "\n");
  // The server's listing names the links the check finds listed, and no other.
  EXPECT_EQ(vok_test::Wire(vok_test::Post("/listaarquivos", vok_test::Form({{"loja", "X"}, {"filtro", "*.xml"}}))),
            "200 OK\r\nContent-Type: text/html\r\nContent-Length: 50\r\n\r\n"
            "D:\\P\\X\\other.xml\r\nD:\\P\\X\\own.xml\r\nD:\\P\\X\\TM1.xml\r\n");
  // The folder lies beside the drive root, so the Drive destructor does not reach it.
  fs::remove_all(outside);
}

TEST(CheckTest, StoreCodesWindowsRefusesOrTrimsAreWarnedOf) {
  // Letter case does not matter and neither does an extension, so nul, Com1 and AUX.LOJA are all
  // device names. The byte B9 is a superscript 1 in Windows-1252, which Windows takes for a digit
  // here. COM without a digit, COM10 and CONSOLE only look alike and must pass.
  struct Case {
    const char* code;
    const char* trouble;  // empty: no warning
  } cases[] = {
      {"CON", "is a device name on Windows, where a folder of that name cannot be made"},
      {"nul", "is a device name on Windows, where a folder of that name cannot be made"},
      {"Com1", "is a device name on Windows, where a folder of that name cannot be made"},
      {"LPT\xB9", "is a device name on Windows, where a folder of that name cannot be made"},
      {"AUX.LOJA", "is a device name on Windows, where a folder of that name cannot be made"},
      {"LOJA.", "ends in a dot, which Windows drops from a folder name"},
      {"COM", ""},
      {"COM10", ""},
      {"CONSOLE", ""},
      {"VELDOR", ""},
  };
  for (const Case& c : cases) {
    Drive drive;
    drive.Folder("d/P");
    drive.Settings(std::string("[VOK.Mobile.") + c.code + "]\nPathXML=D:\\P\n");
    const CheckReport report = CheckDrive(drive);
    std::string found;
    for (const host::Finding& f : report.sections.at(1).findings) {
      if (f.code == "settings.windows-store-code") found += std::string(LevelName(f.level)) + " " + f.text;
    }
    // The settings file is read as Windows-1252 while the report is UTF-8, so the expected code
    // goes through the same conversion. It changes only LPT\xB9 among these cases.
    const std::string shown = host::Printable(platform::Cp1252ToUtf8(c.code));
    // An empty trouble means that no finding of this code may appear at all. The finding is a
    // warning and no error, as the folder works on this host.
    EXPECT_EQ(found, *c.trouble == '\0' ? "" : "warning line 1: section [VOK.Mobile." + shown + "]: the store code \"" +
                                                  shown + "\" " + c.trouble +
                                                  ": the server serves it here, but a copy of the store folder made "
                                                  "back to Windows breaks") << c.code;
    // The store is checked as every other.
    EXPECT_EQ(report.sections.at(2).title, "store " + shown) << c.code;
  }
}

TEST(CheckTest, HostNamesShowEveryByteUnambiguously) {
  // The backslash itself is escaped, so \x41 in the output can only stand for a byte and never for
  // four characters of the name. Valid UTF-8 stays as it is. The last case needs an explicit
  // length, because a zero byte would end the string early.
  struct Case {
    std::string_view bytes;
    const char* shown;
  } cases[] = {
      {"a\\x41", "a\\x5Cx41"},  // a backslash, "x", "4", "1"
      {"a\x41", "aA"},
      {"caf\xE9", "caf\\xE9"},
      {"\\\xE9", "\\x5C\\xE9"},
      {"\xE6\x97\xA5\\", "\xE6\x97\xA5\\x5C"},
      {std::string_view("a\0b", 3), "a\\x00b"},
  };
  for (const Case& c : cases) EXPECT_EQ(host::PrintableName(c.bytes), c.shown) << c.shown;

  // In the report: a name on disk with a backslash, next to one with the byte it might be taken for.
  Drive drive;
  drive.Settings("[VOK.Mobile.X]\nPathXML=D:\\P\n");
  drive.File("d/P/X/a\\xE9.xml");
  drive.File("d/P/X/a\xE9.xml");
  // Both names would read a\xE9.xml if the backslash were printed as it is. The true byte E9 is a
  // name without a Windows-1252 form, while the name with the backslash is one that Windows
  // refuses, so the two also fall under different findings.
  EXPECT_EQ(Lines(CheckDrive(drive), "store X", "folder.not-"),
            "warning folder.not-cp1252 name the host cannot show in Windows-1252 (listed with ?, cannot be asked "
            "for): d/P/X/a\\xE9.xml\n"
            "warning folder.not-windows name Windows refuses (cannot be asked for): d/P/X/a\\x5CxE9.xml\n");
}

TEST(CheckTest, TheWalkNamesTheFirstPathsOfAKindAndCountsTheRest) {
  Drive drive;
  // Counting from 100 keeps each number at three digits, so text order and number order agree for
  // the comparisons below.
  for (int i = 0; i < 12; ++i) drive.File("t/sub/\xE6\x97\xA5" + std::to_string(100 + i));
  host::TreeFindings found;
  std::string error;
  ASSERT_TRUE(host::WalkTree(drive.Path("t"), "T", drive.root(), found, error)) << error;
  EXPECT_EQ(found.not_cp1252.count, 12u);
  ASSERT_EQ(found.not_cp1252.first.size(), host::kNamedPerFinding);
  // The first names are kept in sorted order, whatever order the folder was read in: of 100 to 111
  // the ten from 100 to 109 stay, while the count still says 12. The literal is split because the
  // digits would otherwise be read as part of the hex escape.
  EXPECT_EQ(*found.not_cp1252.first.begin(), "T/sub/\xE6\x97\xA5" "100");
  EXPECT_EQ(*found.not_cp1252.first.rbegin(), "T/sub/\xE6\x97\xA5" "109");
  // The starting folder counts as one, so t and sub make 2.
  EXPECT_EQ(found.folders, 2u);
  EXPECT_EQ(found.files, 12u);
}

TEST(CheckTest, CaseTwinsAreFoundWhenAFolderTakesManyReads) {
  // 300 names compared 16 at a time: the folder is read in shares.
  Drive drive;
  std::set<std::string> expected;
  for (int i = 0; i < 300; ++i) drive.File("t/n" + std::to_string(i) + ".xml");
  // The chosen numbers are spread over the whole run, so twins can fall into different reads of
  // the folder. They must be found even when the two names were not held in memory together.
  for (int i : {7, 150, 299}) {
    drive.File("t/N" + std::to_string(i) + ".XML");
    expected.insert("T: N" + std::to_string(i) + ".XML = n" + std::to_string(i) + ".xml");
  }
  // The letters that follow are hex digits, so the literals are split to end the escape. The names
  // differ in both characters, which takes Windows-1252 folding for the first and plain folding
  // for the second.
  drive.File("t/\xC3\x89" "a");  // É and é differ only in case in Windows-1252
  drive.File("t/\xC3\xA9" "A");
  expected.insert("T: \xC3\x89" "a = \xC3\xA9" "A");
  host::TreeFindings found;
  std::string error;
  ASSERT_TRUE(host::WalkTree(drive.Path("t"), "T", drive.root(), found, error, nullptr, 16)) << error;
  EXPECT_EQ(found.case_twins.first, expected);
  // Three numbered pairs and the accented pair make 4. That is below kNamedPerFinding, so the set
  // of named twins is complete; with more pairs than that limit it would be cut and could not
  // equal expected.
  EXPECT_EQ(found.case_twins.count, 4u);
}

TEST(CheckTest, NamesThatMirrorTheExtensionsAreTheExtensions) {
  // The check keeps its own copy of the extension's names, as the host
  // shares no code with it; these must not drift apart.
  Drive drive;
  // Every section and key name comes from the extension's constants. If one of them changed there
  // and not in the check, the check would call it unread by the server, which is the phrase
  // searched for below.
  drive.Settings(std::string("[") + std::string(vok::kMobileSectionPrefix) + ".X]\n" + std::string(vok::kKeyPathXml) +
                 "=D:\\P\n[" + std::string(vok::kFrameworkSection) + "]\n" + std::string(vok::kKeyPathManuais) +
                 "=D:\\P\n" + std::string(vok::kKeyPathImagens) + "=D:\\P\n" + std::string(vok::kKeyDbSuporte) + "=\n");
  drive.File("d/P/X/a" + std::string(vok::kPendingExt));
  drive.File("d/P/X/b" + std::string(vok::kConfirmedExt));
  const std::string text = host::ReportText(CheckDrive(drive));
  EXPECT_EQ(text.find("is not read by the server"), std::string::npos) << text;
  // The counts prove that the check sorts files by the same two endings as the extension: with
  // another ending a file would still be counted as a file but as no batch.
  EXPECT_NE(text.find("1 pending batch (.dwl), 1 confirmed (.xml)"), std::string::npos) << text;
  // The store codes the check takes for servable are those the extension takes.
  for (const char* code : {"VELDOR", ".", "..", "a..b", "a\\b", "a/b", "a:b", " x ", ".x", "x.", ""}) {
    drive.Settings(std::string("[VOK.Mobile.") + code + "]\nPathXML=D:\\P\n");
    const std::string report = host::ReportText(CheckDrive(drive));
    const bool refused = report.find("cannot be a folder name") != std::string::npos;
    // The empty code is tested apart from IsSafePathPart, so the check must refuse it whatever
    // that function says of an empty part.
    EXPECT_EQ(!refused, platform::IsSafePathPart(code, true) && *code != '\0') << code;
  }
}

TEST(CheckCommandTest, FlagsOutputAndExitStatus) {
  Drive drive;
  drive.Folder("d/P/X");
  drive.Settings("[VOK.Mobile.X]\nPathXML=D:\\P\n");
  // The third column is a prefix. For the unknown flag it is empty and matches whatever is
  // printed, so that case holds only the exit status 2. The second case shows that --settings
  // overrides the default place, since the drive does have a settings file there.
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* starts;  // the output's beginning
  } cases[] = {
      {{"--drive-root", drive.root(), "--json"}, 1, "{\"drive_root\":"},  // no framework section: warnings
      {{"--json", "--drive-root", drive.root(), "--settings", drive.Path("none.ini")}, 2, "{\"drive_root\":"},
      {{"--drive-root", drive.root()}, 1, "vok-httpd check: drive root "},
      {{"--help"}, 0, "usage: vok-httpd check"},
      {{"--no-such-flag"}, 2, ""},
  };
  for (const Case& c : cases) {
    // Both streams are captured anew for each case, and the capture is ended before the first
    // expectation, so that a failure message reaches the real output and not the captured text.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = host::CheckCommand(c.args);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status) << c.args[0] << out << err;
    EXPECT_EQ(out.rfind(c.starts, 0), 0u) << out;
    // The prefix alone would accept a document cut short, so output that begins as JSON has to
    // parse to its end as well.
    if (out.starts_with("{")) {
      EXPECT_NO_THROW(boost::json::parse(out)) << out;
    }
  }
}

}  // namespace

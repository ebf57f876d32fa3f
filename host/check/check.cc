// The check reads as a list of sections, each a function: the drive root, the
// settings file, each store, the manuals, the images and the support
// database. Every path is judged by the platform calls the extension makes.
#include "host/check/check.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <system_error>

#include "host/check/check_walk.h"
#include "platform/config.h"
#include "platform/confine.h"
#include "platform/encoding.h"
#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/resolve.h"
#include "platform/settings_names.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "platform/win_error.h"

namespace host {
namespace {

// The extension's section and key names, and its batch extensions.
using platform::kFrameworkSection;
using platform::kKeyDbSuporte;
using platform::kKeyPathImagens;
using platform::kKeyPathManuais;
using platform::kKeyPathXml;
// The same prefix goes to ReadProfileSections in CheckStores, so the verdict on a section's name
// and the list of stores cannot disagree about what a store section is.
constexpr std::string_view kMobileSectionPrefix = platform::kStoreSectionPrefix;
// Sections of this family that the server does not read are warned of;
// others belong to the rest of the installation.
constexpr std::string_view kOwnSectionFamily = "VOK.";

// How often the progress line is written at most.
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

// Only exactly 1 takes the singular, so zero reads as "0 files".
std::string Counted(uint64_t n, const char* one, const char* many) { return Grouped(n) + " " + (n == 1 ? one : many); }

// Reads the last error at the moment of the call, so it belongs right after the call that failed,
// before another system call can replace the value.
std::string ErrorText() { return std::error_code(platform::LastErrno(), std::generic_category()).message(); }

// A settings text (Windows-1252) as the report shows it. Its backslashes
// separate folders and stay as they are, unless a character of the text is
// shown as \xNN: then they are \x5C too, so that no escape is mistaken for
// a folder name and none of them for an escape.
std::string Shown(std::string_view cp1252) {
  // Printable decides which form is used. A text it leaves alone is returned with its backslashes;
  // once it changes anything, the whole text goes through PrintableName instead. So `A\B` stays as
  // it is, while `A\B` followed by byte 01 becomes `A\x5CB\x01`.
  const std::string utf8 = platform::Cp1252ToUtf8(cp1252);
  std::string shown = Printable(utf8);
  return shown == utf8 ? shown : PrintableName(utf8);
}

// The length is compared first, so a text shorter than the prefix is no match and the substring
// always has the prefix's full length.
bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && platform::EqualsIgnoreCaseCp1252(text.substr(0, prefix.size()), prefix);
}

// The store code cannot be one folder name: the extension refuses it.
bool IsServableStoreCode(std::string_view code) { return !code.empty() && platform::IsSafePathPart(code, true); }

// stat follows symbolic links, so a link to a folder counts as one. Any failure, a missing name as
// well as a refused access, gives false, and the caller cannot tell them apart from the result.
bool IsFolder(const std::string& host_path) {
  struct stat st;
  return stat(host_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// True when a component of `win_path` is "..", which takes the path one
// folder up by name (never above the drive).
bool HoldsDotDot(std::string_view win_path) {
  // The bound is <= so that the empty component after a trailing separator also ends the loop
  // normally. For `C:\a\..` (7 characters) the components are "C:" at 0, "a" at 3 and ".." at 5.
  // Components are compared whole, so a name such as "a..b" is no match.
  for (size_t start = 0; start <= win_path.size();) {
    const size_t end = std::min(win_path.find_first_of("\\/", start), win_path.size());
    if (win_path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// Why Windows would not keep a folder named `code` (Windows-1252) as it is,
// or empty text: a device name (alone or before an extension, letter case
// ignored) opens the device, and a dot or blank at the end is dropped.
std::string WindowsTrouble(std::string_view code) {
  // Tested before the device names, so a code such as "CON." is reported for its dot and gets one
  // reason, not two.
  if (!code.empty() && (code.back() == '.' || code.back() == ' ')) {
    return std::string("ends in ") + (code.back() == '.' ? "a dot" : "a blank") +
           ", which Windows drops from a folder name";
  }
  // Everything from the first dot on is cut, then the blanks before it: "aux .x" becomes "aux ",
  // then "aux", and after upper-casing "AUX", which is a device. Without a dot, find returns npos
  // and the whole code is kept.
  std::string base(code.substr(0, code.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  for (char& c : base) c = static_cast<char>(platform::UpperCp1252(static_cast<unsigned char>(c)));
  // The length test guards base[3] and lets "COM" and "COM10" through as ordinary names. The bytes
  // B9, B2 and B3 are the superscript digits 1, 2 and 3 in Windows-1252, which Windows takes as
  // port numbers too.
  const bool device = base == "CON" || base == "PRN" || base == "AUX" || base == "NUL" ||
                      (base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) &&
                       ((base[3] >= '0' && base[3] <= '9') || base[3] == '\xB9' || base[3] == '\xB2' ||
                        base[3] == '\xB3'));
  return device ? "is a device name on Windows, where a folder of that name cannot be made" : "";
}

// What the server does with a folder it serves, as the report tells it.
struct Served {
  std::string lists;     // the action that lists the folder's tree
  std::string reads;     // what every file below the folder is open to
  std::string unlisted;  // what becomes of a link to a file out of reach; empty: every link is listed
};

// These texts are pasted into findings: `lists` stands before "fails as a whole", and `unlisted`
// ends in a colon and a blank because ReportNamed appends the path directly.
const Served kStoreServed{"listaarquivos of this store",
                          "listaarquivos hands out every file below it, and lerxml and importarxml read and rename "
                          "those files",
                          "symbolic link to a file in no store folder, which listaarquivos leaves out (lerxml and "
                          "importarxml refuse it): "};
const Served kManualsServed{"listamanuais", "listamanuais lists, and lermanuais hands out, every file below it",
                            "symbolic link to a file outside the manuals folder, which listamanuais leaves out "
                            "(lermanuais refuses it): "};
// The empty last text makes WalkFolder pass no link filter to WalkTree, as the image list leaves
// no link out.
const Served kImagesServed{"imagens", "imagens lists every .png below it", ""};

// The check of one run: the report and what every section needs.
class Check {
 public:
  // Keeps references to both arguments, not copies, so they must outlive the object. RunCheck
  // builds one Check for a single run, well within their lifetime.
  Check(const Options& options, const CheckEnvironment& environment)
      : options_(options), environment_(environment) {}

  // The order matters: Configure sets the paths the other steps read, CheckDriveRoot finds the
  // real root that the link tests compare against, and the stores and folders are checked only
  // when the settings file could be read. A missing drive root does not end the run, so the
  // settings are still reported.
  CheckReport Run() {
    Configure();
    CheckDriveRoot();
    if (CheckSettings()) {
      CheckStores();
      CheckFramework();
    }
    // An empty progress line erases the last one, so that the report does not start behind
    // leftover text on a terminal.
    if (environment_.progress) environment_.progress("");
    // A member is not moved by a plain return, hence the explicit move. It leaves report_ emptied,
    // so Run is good for one call per object.
    return std::move(report_);
  }

 private:
  // The platform Config as the extension sets it from the server's flags.
  void Configure() {
    // Must come first: both the drive root and the settings file's host path below are read back
    // from this configuration, not taken from the options.
    platform::ConfigureWithPaths(DriveRootPath(options_), SettingsFlagPath(options_));
    root_ = platform::GetConfig().drive_root;
    report_.drive_root = root_;
    report_.settings = platform::SettingsHostPath();
    report_.user = environment_.user;
  }

  // A host path as the report names it: below the drive root, relative to it.
  std::string Rel(const std::string& host_path) const { return PrintableName(RawRel(host_path)); }

  // The same, as host bytes.
  std::string RawRel(const std::string& host_path) const {
    // The length test comes first so that the index root_.size() is within the path. The slash
    // test keeps a neighbour apart: with the root /srv/vok, /srv/vok/c/x becomes c/x, but
    // /srv/vok2/x is returned whole. The root itself is also returned whole.
    if (host_path.size() > root_.size() && host_path.compare(0, root_.size(), root_) == 0 &&
        host_path[root_.size()] == '/') {
      return host_path.substr(root_.size() + 1);
    }
    return host_path;
  }

  void CheckDriveRoot() {
    CheckSection& section = report_.Section("drive root");
    // Given a null buffer, realpath allocates its result with malloc, so the pointer has to be
    // released with free.
    std::unique_ptr<char, decltype(&free)> real(realpath(root_.c_str(), nullptr), &free);
    if (!real || !IsFolder(root_)) {
      section.Add(Level::kError, "root.missing", "the drive root " + PrintableName(root_) + " is not a folder: " + ErrorText());
      return;
    }
    // Stays empty when the root is missing. ReportPath then skips its test for links out of the
    // root, and WalkFolder falls back to root_.
    real_root_ = real.get();
    std::vector<std::string> drives;
    // Looks for one-letter folders in lower case. Subtracting 32 gives the ASCII capital for the
    // report: 'c' is 99, and 67 is 'C'.
    for (const char* d = "abcdefghijklmnopqrstuvwxyz"; *d; ++d) {
      if (IsFolder(root_ + "/" + *d)) drives.push_back(std::string(1, static_cast<char>(*d - 32)) + ":");
    }
    std::string text = "drive folders: ";
    // Comparing addresses finds the first element, which gets no comma before it: C and D give
    // "C:, D:". It works only because the loop takes the elements by reference.
    for (const std::string& drive : drives) text += (&drive == &drives.front() ? "" : ", ") + drive;
    if (drives.empty()) text += "none";
    // Shares are mentioned but do not count as a drive, so a root holding nothing but unc is still
    // a warning.
    if (IsFolder(root_ + "/unc")) text += "; shares below unc";
    section.Add(drives.empty() ? Level::kWarning : Level::kOk, "root.drives", text);
    if (environment_.root) {
      section.Add(Level::kWarning, "root.user",
                  "run as root: the probes show what root may do; run the check as the service's user "
                  "(sudo -u vok vok-httpd check ...)");
    }
  }

  // The settings file: found, read, its encoding and its outline. False when
  // there is nothing to read settings from.
  bool CheckSettings() {
    // The number of sections before this one is added is its index, which CheckStores uses later
    // to add a finding here.
    settings_section_ = report_.sections.size();
    CheckSection& section = report_.Section("settings file");
    const std::string& path = report_.settings;
    // Only the fixed Windows path has a drive and letter case to report; a settings file given by
    // flag is already a host path. When the file is not found, ReportPath stays quiet and the stat
    // below reports it.
    if (options_.settings.empty()) {
      ReportPath(section, "settings file", std::string(platform::SettingsWinPath()), PathRole::kFile);
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
      section.Add(Level::kError, "settings.missing",
                  Rel(path) + " cannot be found (" + ErrorText() + "): the server reads every value as empty");
      return false;
    }
    std::vector<platform::ProfileLine> outline;
    try {
      // Read through the platform's own reader, so the findings below rest on the lines the server
      // sees. The raw bytes are read separately afterwards, because the encoding and a cut in the
      // text show only there.
      outline = platform::ReadProfileOutline(path);
    } catch (const platform::IoError& e) {
      section.Add(Level::kError, "settings.unreadable",
                  Rel(path) + " cannot be read: " + platform::WinErrorText(e.code()) + " (error " +
                      std::to_string(e.code()) + ")");
      // False keeps Run from checking stores and folders, which would only repeat that the file
      // cannot be read.
      return false;
    }
    std::string bytes;
    if (!ReadWhole(path, bytes)) {
      section.Add(Level::kError, "settings.unreadable", Rel(path) + " cannot be read: " + ErrorText());
      return false;
    }
    section.Add(Level::kOk, "settings.found", Counted(bytes.size(), "byte", "bytes") + ", readable");
    ReportEncoding(section, bytes, outline);
    ReportCut(section, bytes);
    ReportOutline(section, outline);
    return true;
  }

  static bool ReadWhole(const std::string& path, std::string& bytes) {
    // O_NONBLOCK keeps the open from waiting forever when the path is a named pipe without a
    // writer; for a regular file it changes nothing.
    const platform::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return false;
    char buffer[65536];
    // A read of 0 bytes is the end of the file, so an empty file succeeds with no bytes. After a
    // failed read `bytes` may hold a part of the file, so the caller must not use it when the
    // result is false.
    for (ssize_t n; (n = read(fd.get(), buffer, sizeof buffer)) != 0;) {
      if (n < 0) return false;
      bytes.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }

  // The encoding as the bytes tell it, and what the server makes of it.
  void ReportEncoding(CheckSection& section, const std::string& bytes,
                      const std::vector<platform::ProfileLine>& outline) {
    std::string_view text = bytes;
    std::string encoding;
    std::string mark = "no byte-order mark";
    if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF")) {
      encoding = text[0] == '\xFF' ? "UTF-16LE" : "UTF-16BE";
      mark = text[0] == '\xFF' ? "byte-order mark FF FE" : "byte-order mark FE FF";
    } else if (text.starts_with("\xEF\xBB\xBF")) {
      encoding = "UTF-8";
      mark = "byte-order mark EF BB BF";
      // Without this the mark's own bytes, all above 7F, would make a file of plain ASCII text
      // count as non-ASCII and draw the UTF-8 warning below.
      text.remove_prefix(3);
    } else if (text.find('\0') != std::string_view::npos) {
      // ANSI and UTF-8 settings text holds no zero byte, while UTF-16 has one in each ASCII
      // character, so a zero byte without a mark points to UTF-16. The byte order is left open.
      encoding = "UTF-16";
    }
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    const bool utf8 = IsUtf8(text);
    // ASCII is asked first because ASCII text is valid UTF-8 as well. Bytes that are neither are
    // taken as Windows-1252.
    if (encoding.empty()) encoding = ascii ? "ASCII" : utf8 ? "UTF-8" : "ANSI (Windows-1252)";
    section.Add(Level::kOk, "settings.encoding", "encoding " + encoding + ", " + mark);
    // A search for the single byte also finds the bracket in UTF-16, where it is 5B beside a zero
    // byte. A bracket in the bytes without a header in the outline means that the reader could not
    // make sense of the file.
    const bool has_header = text.find('[') != std::string_view::npos;
    bool has_section = false;
    for (const auto& line : outline) has_section = has_section || line.key.empty();
    if (has_header && !has_section) {
      section.Add(Level::kError, "settings.no-sections",
                  "the server reads no section from this file (" + encoding + "): save it as ANSI (Windows-1252)");
    } else if (encoding == "UTF-8" && !ascii) {
      // Chosen only for text with a byte above 7F: ASCII text reads the same in both encodings, so
      // a UTF-8 mark alone is not warned of here.
      section.Add(Level::kWarning, "settings.utf8",
                  "UTF-8 text is read as Windows-1252, so each letter outside ASCII in a path or store code reads "
                  "as two (\xC3\xA9 as \xC3\x83\xC2\xA9) and finds no file: save it as ANSI (Windows-1252)");
    }
  }

  // The sections of `whole` with a line that `read`, the text the server
  // reads of it, lacks or holds otherwise: "[name]" for a section whose
  // header is lost too, "the rest of [name]" for one whose header is kept.
  static std::vector<std::string> LostSections(const std::string& read, const std::string& whole) {
    // Both texts go through the same parser, so a difference between the outlines comes from the
    // text that was cut and not from the way it was parsed.
    const std::vector<platform::ProfileLine> kept = platform::ProfileTextOutline(read);
    auto has = [&](auto same) { return std::any_of(kept.begin(), kept.end(), same); };
    std::vector<std::string> lost;
    for (const platform::ProfileLine& l : platform::ProfileTextOutline(whole)) {
      // The value is compared too, because the cut can fall inside a line: `C:\lo` kept of
      // `C:\loja` is a line the server reads, but wrongly, so its section counts as losing
      // something.
      if (has([&](const platform::ProfileLine& k) {
            return k.number == l.number && k.section == l.section && k.key == l.key && k.value == l.value;
          })) {
        continue;
      }
      const bool header_kept = has([&](const platform::ProfileLine& k) { return k.key.empty() && k.section == l.section; });
      const std::string name = (header_kept ? "the rest of [" : "[") + Shown(l.section) + "]";
      // A section that loses five lines is named once. The list keeps the file's order, which a
      // set would not.
      if (std::find(lost.begin(), lost.end(), name) == lost.end()) lost.push_back(name);
    }
    return lost;
  }

  // A file saved as UTF-16 whose text has a fault (an odd last byte, a
  // surrogate without its partner) is read by the server up to the fault
  // only: where that is, and what the server loses of the file.
  static void ReportCut(CheckSection& section, const std::string& bytes) {
    // Only a file that starts with a UTF-16 mark is looked at; others have no units that could
    // lack a byte or a partner.
    const bool big_endian = bytes.starts_with("\xFE\xFF");
    if (!big_endian && !bytes.starts_with("\xFF\xFE")) return;
    const std::string_view units = std::string_view(bytes).substr(2);
    // The number of bytes converted before the first fault. If it covers all the units there is no
    // fault and nothing to report.
    size_t at = platform::Utf16ConvertedBytes(units, big_endian);
    if (at == units.size()) return;
    const std::string read = platform::ProfileFileText(bytes);
    // One byte left over can only be half a unit. Otherwise a surrogate stopped the conversion,
    // and the 2 bytes of the mark are added back to give the place in the file: a fault at 8 in
    // the units is at byte 10 of the file.
    const std::string reason = at + 1 == units.size()
                                   ? "an odd last byte"
                                   : "a UTF-16 surrogate without its partner (at byte " + std::to_string(at + 2) + ")";
    // The whole text, each fault read as "?", shows what the server loses.
    std::string whole = read;
    // Each round replaces one faulty unit of 2 bytes and converts the run after it, so `at` always
    // grows and the loop ends. With 13 bytes and a fault at 4, `at` goes to 6, a run of 6 takes it
    // to 12, and the odd last byte is dropped since 12 + 1 is not below 13.
    while (at + 1 < units.size()) {
      whole += '?';
      at += 2;
      const size_t n = platform::Utf16ConvertedBytes(units.substr(at), big_endian);
      whole += platform::Utf16ToCp1252(units.substr(at, n), big_endian);
      at += n;
    }
    size_t line = 1;
    for (size_t i = 0; i < read.size(); ++i) {
      line += read[i] == '\n' || (read[i] == '\r' && (i + 1 == read.size() || read[i + 1] != '\n'));
    }
    const std::vector<std::string> lost = LostSections(read, whole);
    std::string loses = "no section loses a line";
    if (!lost.empty()) {
      loses = "it loses ";
      for (const std::string& name : lost) loses += (&name == &lost.front() ? "" : ", ") + name;
    }
    section.Add(Level::kWarning, "settings.cut",
                "line " + std::to_string(line) + ": the server stops reading the file here, at " + reason + "; " +
                    loses + ": save it again as ANSI (Windows-1252)");
  }

  // Text is taken as UTF-8 when Printable has nothing to change in it. Control characters are
  // removed first, because the line ends and tabs of an ordinary settings file would otherwise
  // count against it.
  static bool IsUtf8(std::string_view text) {
    std::string without_controls(text);
    std::erase_if(without_controls, [](char c) { return static_cast<unsigned char>(c) < 0x20; });
    return Printable(without_controls) == without_controls;
  }

  // Sections and keys the server does not read, and repeated ones, of
  // which the server reads the first.
  void ReportOutline(CheckSection& section, const std::vector<platform::ProfileLine>& outline) {
    // Points into `outline`, which the caller keeps unchanged during the call, so the pointers
    // stay good.
    std::vector<const platform::ProfileLine*> headers;  // first of each name
    std::map<std::string, size_t> keys_seen;            // upper-cased "section\nkey" -> line
    bool repeated = false;                              // in a later section of a name already seen
    for (const platform::ProfileLine& line : outline) {
      const std::string where = "line " + std::to_string(line.number) + ": ";
      // The outline marks a section header by an empty key; a line with a key is an entry.
      if (line.key.empty()) {
        const auto first = std::find_if(headers.begin(), headers.end(), [&](const platform::ProfileLine* h) {
          return platform::EqualsIgnoreCaseCp1252(h->section, line.section);
        });
        // Set at each header and kept for the keys that follow it, so a new section after a
        // repeated one is judged normally again.
        repeated = first != headers.end();
        if (repeated) {
          section.Add(Level::kWarning, "settings.duplicate-section",
                      where + "section [" + Shown(line.section) + "] again (first at line " +
                          std::to_string((*first)->number) + "): the server reads only the first");
          continue;
        }
        headers.push_back(&line);
        ReportSectionName(section, where, line.section);
        continue;
      }
      // The warning on the repeated header already says that nothing below it is read; a finding
      // for each key would only add noise.
      if (repeated) continue;
      // An empty section name alone is not enough, since a header "[]" has one too. Only when no
      // header has come yet does the key stand before any section.
      if (line.section.empty() && headers.empty()) {
        section.Add(Level::kNote, "settings.unknown-key", where + "key " + Shown(line.key) + " before any section is not read");
        continue;
      }
      std::string id;
      // Names are upper-cased because the reader ignores letter case. The line feed cannot occur
      // inside a one-line name, so section "AB" with key "C" and section "A" with key "BC" get
      // different ids.
      for (char c : line.section + "\n" + line.key) id += static_cast<char>(platform::UpperCp1252(static_cast<unsigned char>(c)));
      // emplace leaves an existing entry alone, so the map holds the line of the first occurrence,
      // the one whose value the server uses and the one the message names.
      if (const auto [it, fresh] = keys_seen.emplace(id, line.number); !fresh) {
        section.Add(Level::kWarning, "settings.duplicate-key",
                    where + "key " + Shown(line.key) + " again in [" + Shown(line.section) + "] (first at line " +
                        std::to_string(it->second) + "): the server reads only the first");
        continue;
      }
      // Keys are judged only in sections the server reads; an unknown section already has its own
      // finding from ReportSectionName.
      if (IsKnownSection(line.section) && !IsKnownKey(line.section, line.key)) {
        section.Add(Level::kNote, "settings.unknown-key",
                    where + "key " + Shown(line.key) + " in [" + Shown(line.section) + "] is not read by the server");
      }
    }
  }

  static bool IsStoreSection(std::string_view name) { return StartsWithIgnoringCase(name, kMobileSectionPrefix); }

  static bool IsKnownSection(std::string_view name) {
    return IsStoreSection(name) || platform::EqualsIgnoreCaseCp1252(name, kFrameworkSection);
  }

  static bool IsKnownKey(std::string_view section, std::string_view key) {
    // Expects a section that IsKnownSection accepts: whatever is not a store section is judged by
    // the framework section's keys.
    if (IsStoreSection(section)) return platform::EqualsIgnoreCaseCp1252(key, kKeyPathXml);
    for (std::string_view known : {kKeyPathManuais, kKeyPathImagens, kKeyDbSuporte}) {
      if (platform::EqualsIgnoreCaseCp1252(key, known)) return true;
    }
    return false;
  }

  void ReportSectionName(CheckSection& section, const std::string& where, const std::string& name) {
    if (IsStoreSection(name)) {
      // Cutting by length works whatever the letter case of the prefix in the file, as
      // IsStoreSection has matched it ignoring case.
      const std::string code = name.substr(kMobileSectionPrefix.size());
      // Tested before WindowsTrouble, so a code that is not served at all is not also warned of
      // for a copy back to Windows.
      if (!IsServableStoreCode(code)) {
        section.Add(Level::kWarning, "settings.bad-store-code",
                    where + "section [" + Shown(name) + "]: the store code " + Shown(code) +
                        " cannot be a folder name, so the server serves no store under it");
      } else if (const std::string trouble = WindowsTrouble(code); !trouble.empty()) {
        section.Add(Level::kWarning, "settings.windows-store-code",
                    where + "section [" + Shown(name) + "]: the store code \"" + Shown(code) + "\" " + trouble +
                        ": the server serves it here, but a copy of the store folder made back to Windows breaks");
      }
    } else if (!IsKnownSection(name)) {
      // A name in the server's own family is more likely a misspelt section and gets a warning; a
      // section such as "[Fonts]" gets only a note.
      const bool ours = StartsWithIgnoringCase(name, kOwnSectionFamily);
      section.Add(ours ? Level::kWarning : Level::kNote, "settings.unknown-section",
                  where + "section [" + Shown(name) + "] is not read by the server");
    }
  }

  void CheckStores() {
    std::vector<std::pair<std::string, std::string>> stores;
    try {
      stores = platform::ReadProfileSections(report_.settings, kMobileSectionPrefix, kKeyPathXml);
    } catch (const platform::Error&) {
      return;  // reported with the settings file
    }
    // ReportSectionName has already warned of these codes. They must go before the folder paths
    // are built, since a code that is no single folder name could lead elsewhere.
    std::erase_if(stores, [](const auto& s) { return !IsServableStoreCode(s.first.substr(kMobileSectionPrefix.size())); });
    // Every store folder, as the reads and the marks judge a path.
    for (const auto& [name, path_xml] : stores) store_folders_.push_back(path_xml + "\\" + name.substr(kMobileSectionPrefix.size()));
    if (stores.empty()) {
      // Goes to the settings file's section, because without stores there is no store section to
      // hold it.
      report_.sections[settings_section_].Add(Level::kWarning, "settings.no-stores",
                              "no section [" + std::string(kMobileSectionPrefix) + "<store code>]: the server knows no store folder");
    }
    for (const auto& [name, path_xml] : stores) CheckStore(name, path_xml);
  }

  void CheckStore(const std::string& name, const std::string& path_xml) {
    const std::string code = name.substr(kMobileSectionPrefix.size());
    CheckSection& section = report_.Section("store " + Shown(code));
    if (path_xml.empty()) {
      section.Add(Level::kWarning, "path.empty",
                  std::string(kKeyPathXml) + " is empty: the store folder is \\" + Shown(code) + " on drive C:");
    } else {
      ReportDotDot(section, std::string(kKeyPathXml), path_xml);
      // With an invalid path or a missing drive the store folder would fail for the same reason,
      // so one error is enough. A parent that merely does not exist yet is not unusable, and the
      // check goes on.
      if (ReportPath(section, std::string(kKeyPathXml), path_xml, PathRole::kParent).unusable) return;
    }
    // Joined exactly as the paths in store_folders_, so the folder checked here is one of those
    // that links are judged against.
    const std::string store_folder = path_xml + "\\" + code;
    const PathOutcome folder = ReportPath(section, "store folder", store_folder, PathRole::kStoreFolder, "", &kStoreServed);
    if (folder.exists) WalkFolder(section, "store " + Shown(code), folder.host, kStoreServed, true, store_folders_);
    // Can be set although the store folder is missing: it is then the nearest existing folder
    // above, where the first upload will make the store folder, so its space and write access
    // count.
    if (!folder.probe_at.empty()) ReportFileSystem(section, folder.probe_at, true);
  }

  void CheckFramework() {
    std::string manuals, images, database;
    try {
      manuals = platform::ReadProfileString(report_.settings, kFrameworkSection, kKeyPathManuais);
      images = platform::ReadProfileString(report_.settings, kFrameworkSection, kKeyPathImagens);
      database = platform::ReadProfileString(report_.settings, kFrameworkSection, kKeyDbSuporte);
    } catch (const platform::Error&) {
      return;  // reported with the settings file
    }
    // The two folders and the database are independent of each other: a problem with one does not
    // stop the checks of the others.
    CheckReadFolder("manuals", std::string(kKeyPathManuais), manuals, "the manual list and downloads fail", kManualsServed);
    CheckReadFolder("images", std::string(kKeyPathImagens), images, "the image list fails", kImagesServed);
    CheckDatabase(database);
  }

  void CheckReadFolder(const std::string& title, const std::string& key, const std::string& value,
                       const std::string& without, const Served& served) {
    CheckSection& section = report_.Section(title);
    if (value.empty()) {
      section.Add(Level::kWarning, "path.empty", key + " in [VOK.FrameWork] is empty: " + without);
      return;
    }
    ReportDotDot(section, key, value);
    const PathOutcome folder = ReportPath(section, key, value, PathRole::kReadFolder, without, &served);
    if (!folder.exists) return;
    // The folder itself is the only place a link may lead into, unlike a store's links, which may
    // lead into any store folder. The false also leaves out the batch counts.
    WalkFolder(section, title, folder.host, served, false, {value});
    // No write probes here, as the server only reads these folders; a read-only mount is no
    // finding for them.
    ReportFileSystem(section, folder.host, false);
  }

  // The role decides what a missing path means: nothing for kFile, whose caller reports it, a note
  // for kParent and kStoreFolder, which the first upload makes, and an error for kReadFolder.
  enum class PathRole { kFile, kParent, kStoreFolder, kReadFolder };

  // Callers look at the flags before using `host`: it is also filled for a path that is missing or
  // is not a folder, where `exists` stays false.
  struct PathOutcome {
    bool exists = false;   // an existing folder (or, for kFile, anything)
    bool unusable = false; // cannot be mapped, or its drive or share is missing
    std::string host;      // the resolved host path
    std::string probe_at;  // the existing folder whose file system the path is made on
  };

  // A path setting that climbs with "..": the server follows it by name, but
  // what it names is not what it reads as.
  static void ReportDotDot(CheckSection& section, const std::string& what, const std::string& win_path) {
    if (!HoldsDotDot(win_path)) return;
    section.Add(Level::kWarning, "path.dot-dot",
                what + " " + Shown(win_path) +
                    " holds \"..\", which the server follows by name, one folder up and never above the drive: "
                    "write the folder it means");
  }

  // Reports where `win_path`, the value of `what`, leads: its drive or share
  // folder, and whether it is found as written, in another letter case or not
  // at all. `served`: what the server opens below a folder it serves.
  PathOutcome ReportPath(CheckSection& section, const std::string& what, const std::string& win_path, PathRole role,
                         const std::string& without = "", const Served* served = nullptr) {
    PathOutcome outcome;
    const std::string shown = what + " " + Shown(win_path);
    const platform::MappedPath mapped = platform::MapPathParts(win_path);
    if (!mapped.ok()) {
      section.Add(Level::kError, "path.invalid",
                  shown + " is not a path Windows takes: " + platform::WinErrorText(mapped.win_error));
      outcome.unusable = true;
      return outcome;
    }
    // The fixed parts are the leading names that belong to a share and not to the folders below
    // it. With none, the drive is a letter; otherwise it is a share, and the messages choose their
    // words by that.
    std::string drive = mapped.drive;
    for (size_t i = 0; i < mapped.fixed; ++i) drive += "/" + mapped.parts[i];
    const std::string on_drive = (mapped.fixed ? ", on the share folder " : ", on the drive folder ") + Rel(drive);
    const platform::ResolvedPath resolved = platform::ResolvePath(win_path);
    // A file that is not found is reported by its reader.
    if (role == PathRole::kFile && (!resolved.drive_exists || resolved.missing > 0)) return outcome;
    if (!resolved.drive_exists) {
      section.Add(Level::kError, "path.drive-missing",
                  shown + ": the " + (mapped.fixed ? "share" : "drive") + " folder " + Rel(drive) +
                      " does not exist, and the server never makes one");
      outcome.unusable = true;
      return outcome;
    }
    outcome.host = resolved.path;
    if (resolved.missing > 0) {
      // Climbs one name for each missing component: /srv/vok/c/a/b/s with 2 missing leaves
      // /srv/vok/c/a, the deepest folder that is there.
      std::string existing = resolved.path;
      for (size_t i = 0; i < resolved.missing; ++i) existing.erase(existing.rfind('/'));
      if (role == PathRole::kStoreFolder || role == PathRole::kParent) {
        section.Add(Level::kNote, "path.missing",
                    shown + " does not exist yet: the first upload makes it below " + Rel(existing) + on_drive);
        // If the existing name is a file, no folder can be made below it, so there is nothing to
        // probe and probe_at stays empty.
        if (IsFolder(existing)) outcome.probe_at = existing;
      } else {
        section.Add(Level::kError, "path.missing",
                    shown + " is not found in any letter case (missing: " + Rel(resolved.path) + ")" +
                        (without.empty() ? std::string() : ": " + without));
      }
      return outcome;
    }
    // ResolvePath gives the names found on disk and MapPath the names as written, so the two paths
    // are equal only when no name had to be matched in another letter case.
    const bool exact = resolved.path == platform::MapPath(win_path).path;
    if (role != PathRole::kFile && !IsFolder(resolved.path)) {
      section.Add(Level::kError, "path.not-folder", shown + " is " + Rel(resolved.path) + ", which is not a folder");
      return outcome;
    }
    // Asked before `exact`, so that a path reached through such a link gets the note that names
    // the link and not the plain one about letter case.
    if (resolved.case_variant_link) {
      // Followed by every action, as Windows follows a link or junction.
      section.Add(Level::kNote, "path.case-link",
                  shown + " is found in another letter case through the symbolic link " + Rel(resolved.path) +
                      on_drive + ", which the server follows for every action");
    } else if (exact) {
      section.Add(Level::kOk, "path.exact", shown + " is " + Rel(resolved.path) + on_drive);
    } else {
      section.Add(Level::kNote, "path.case",
                  shown + " is found in another letter case: " + Rel(resolved.path) + on_drive);
    }
    const size_t slash = resolved.path.rfind('/');
    // Looks beside the last name only; twins of the folders further up are not searched for.
    // Having twins is a warning and not an end: the path found is still checked.
    for (const std::string& variant : CaseVariants(resolved.path.substr(0, slash), resolved.path.substr(slash + 1))) {
      section.Add(Level::kWarning, "path.case-twin",
                  shown + " has a twin differing only in case, which the server never serves: " +
                      Rel(resolved.path.substr(0, slash + 1) + variant) + " (merge them)");
    }
    outcome.exists = true;
    if (role != PathRole::kFile) outcome.probe_at = resolved.path;
    std::unique_ptr<char, decltype(&free)> real(realpath(resolved.path.c_str(), nullptr), &free);
    // Both sides are free of links. Compared with root_ as configured, a root that is itself a
    // link would make everything below it look outside. When either real path is unknown the test
    // is left out.
    if (real && !real_root_.empty() && !IsBelow(real_root_, real.get())) {
      // A folder the server serves opens what lies there to the back office.
      if (served) {
        section.Add(Level::kWarning, "path.link-out",
                    shown + " leads out of the drive root, to " + PrintableName(real.get()) +
                        ", and is served from there: " + served->reads);
      } else {
        section.Add(Level::kNote, "path.link-out",
                    shown + " leads out of the drive root, to " + PrintableName(real.get()) + ", and is served from there");
      }
    }
    return outcome;
  }

  // The folder's tree: batches or files, and the names and links the server
  // cannot serve.
  // `allowed`: the folders (Windows paths) a link to a file must lead into
  // to be listed, when `served` leaves such links out.
  void WalkFolder(CheckSection& section, const std::string& title, const std::string& host_folder,
                  const Served& served, bool store, const std::vector<std::string>& allowed) {
    TreeFindings found;
    std::string error;
    // Starting the interval now means that a folder walked in under 100 ms writes no progress line
    // at all.
    auto last = std::chrono::steady_clock::now();
    const WalkProgress progress = [&](uint64_t entries) {
      if (!environment_.progress || std::chrono::steady_clock::now() - last < kProgressInterval) return;
      last = std::chrono::steady_clock::now();
      environment_.progress("checking " + title + ": " + Grouped(entries) + " entries");
    };
    // Left empty unless the action leaves links out; an empty function tells WalkTree that there
    // is nothing to ask.
    LinkListed listed;
    if (!served.unlisted.empty()) {
      listed = [&](int dir_fd, const char* host_name) {
        // The host's UTF-8 name is converted because IsEntryInside judges names and folders in
        // Windows-1252, as the server's own reads do.
        return platform::IsEntryInside(dir_fd, platform::Utf8ToCp1252(host_name), allowed);
      };
    }
    if (!WalkTree(host_folder, RawRel(host_folder), real_root_.empty() ? root_ : real_root_, found, error, progress,
                  kCaseCheckNames, listed)) {
      // Only a failure on the folder itself ends the walk here; folders below that cannot be read
      // are collected in `found` and reported one by one.
      section.Add(Level::kError, "folder.unreadable", Rel(host_folder) + " cannot be read: " + error);
      return;
    }
    const std::string files = Counted(found.files, "file", "files") + " in " + Counted(found.folders, "folder", "folders");
    if (store) {
      section.Add(Level::kOk, "folder.batches",
                  Counted(found.pending, "pending batch", "pending batches") + " (.dwl), " + Grouped(found.confirmed) +
                      " confirmed (.xml); " + files);
    } else {
      section.Add(Level::kOk, "folder.files", files);
    }
    ReportNamed(section, Level::kWarning, "folder.case-twins", "names differing only in case (one hides the other): ",
                found.case_twins);
    ReportNamed(section, Level::kWarning, "folder.not-cp1252",
                "name the host cannot show in Windows-1252 (listed with ?, cannot be asked for): ", found.not_cp1252);
    ReportNamed(section, Level::kWarning, "folder.not-windows", "name Windows refuses (cannot be asked for): ",
                found.not_windows);
    // Folder names are errors where file names are warnings: a file with such a name is lost by
    // itself, but a folder with one makes the whole listing fail.
    ReportNamed(section, Level::kError, "folder.breaks-listing",
                "folder name the host cannot show in Windows-1252, so " + served.lists + " fails as a whole: ",
                found.folders_not_cp1252);
    ReportNamed(section, Level::kError, "folder.breaks-listing",
                "folder name Windows refuses, so " + served.lists + " fails as a whole: ", found.folders_not_windows);
    ReportNamed(section, Level::kWarning, "folder.link-out",
                "symbolic link out of the drive root (the back office cannot read through it): ", found.links_out);
    ReportNamed(section, Level::kWarning, "folder.link-unlisted", served.unlisted, found.links_unlisted);
    ReportNamed(section, Level::kNote, "folder.link-broken", "symbolic link that leads nowhere: ", found.links_broken);
    ReportNamed(section, Level::kWarning, "folder.unreadable", "folder that cannot be read: ", found.unreadable);
    ReportNamed(section, Level::kWarning, "folder.too-deep",
                "folder deeper than " + std::to_string(kMaxWalkDepth) + " levels, not checked: ", found.too_deep);
  }

  static void ReportNamed(CheckSection& section, Level level, const std::string& code, const std::string& text,
                          const NamedPaths& paths) {
    // `first` holds only a sample of the paths and `count` the total. With 10 kept of 25 the
    // report gets ten lines and then "... and 15 more like these"; with none found it gets
    // nothing.
    for (const std::string& path : paths.first) section.Add(level, code, text + PrintableName(path));
    if (paths.count > paths.first.size()) {
      section.Add(level, code, "... and " + Grouped(paths.count - paths.first.size()) + " more like these");
    }
  }

  // The file system under `folder`; with `writes`, whether the server's
  // writes work there and which fallbacks they take.
  void ReportFileSystem(CheckSection& section, const std::string& folder, bool writes) {
    const FsFacts facts = environment_.fs_facts(folder);
    if (!facts.known) {
      section.Add(Level::kWarning, "fs.unknown", "the file system under " + Rel(folder) + " tells nothing of itself");
    } else {
      std::string text = "file system " + facts.type + " under " + Rel(folder) + ": " + HumanBytes(facts.free_bytes) +
                         " of " + HumanBytes(facts.total_bytes) + " free, ";
      // A total of 0 means that the file system does not count inodes, not that it has run out, so
      // the low-inode test below is skipped for it as well.
      text += facts.total_inodes == 0 ? "inodes not counted"
                                      : Grouped(facts.free_inodes) + " of " + Grouped(facts.total_inodes) + " inodes free";
      section.Add(Level::kOk, "fs.space", text);
      if (facts.free_bytes < kLowFreeBytes) {
        section.Add(Level::kWarning, "fs.low-space", "less than " + HumanBytes(kLowFreeBytes) + " free");
      }
      if (facts.total_inodes != 0 && facts.free_inodes < kLowFreeInodes) {
        section.Add(Level::kWarning, "fs.low-inodes", "fewer than " + Grouped(kLowFreeInodes) + " inodes free");
      }
      if (facts.read_only && writes) {
        section.Add(Level::kError, "fs.read-only", "mounted read-only: no batch can be written");
      }
      section.Add(Level::kOk, "fs.case-folding",
                  facts.case_folding ? "the folder folds letter case itself (casefold)"
                                     : "the folder does not fold letter case: the server matches other cases itself");
    }
    // Outside the branch above on purpose: a file system that tells nothing about itself can still
    // be tried by writing to it.
    if (writes) ReportWrites(section, folder);
  }

  void ReportWrites(CheckSection& section, const std::string& folder) {
    const WriteProbe probe = ProbeWrites(folder);
    // Without a file to work on, the rename and sync results would say nothing, so the first
    // failure ends the section.
    if (!probe.create_error.empty()) {
      section.Add(Level::kError, "fs.create",
                  "the user may not create files in " + Rel(folder) + ": " + probe.create_error);
      return;
    }
    if (probe.unnamed_files) {
      section.Add(Level::kOk, "fs.unnamed", "unnamed temporary files work");
    } else {
      section.Add(Level::kNote, "fs.unnamed",
                  probe.unnamed_error + ": the server writes each batch to a hidden named temporary first");
    }
    // Follows the server's order of preference: a rename that refuses to replace, then a link and
    // unlink, and an error only when neither works.
    if (probe.no_replace_rename) {
      section.Add(Level::kOk, "fs.rename", "the no-replace rename works");
    } else if (probe.link_fallback) {
      section.Add(Level::kNote, "fs.rename",
                  "no no-replace rename: a confirmation links the new name and unlinks the old one");
    } else {
      section.Add(Level::kError, "fs.rename", "files cannot be renamed here (" + probe.rename_error +
                                                  "): every confirmation answers Erro");
    }
    if (!probe.sync_error.empty()) {
      section.Add(Level::kError, "fs.sync", "files cannot be synced here (" + probe.sync_error + ")");
    } else if (probe.rename_error.empty()) {
      // The summary is held back when a rename error was recorded, so that it does not contradict
      // the finding above.
      section.Add(Level::kOk, "fs.create", "the user may create, rename and sync files in " + Rel(folder));
    }
  }

  void CheckDatabase(const std::string& name) {
    CheckSection& section = report_.Section("support database");
    if (name.empty()) {
      section.Add(Level::kWarning, "db.empty",
                  "DBSuporte in [VOK.FrameWork] is empty: the manual list and downloads answer empty");
      return;
    }
    const DatabaseAddress address = ParseDatabaseName(name);
    const std::string shown = "DBSuporte " + Shown(name);
    // A parse error leaves no host or port to try, so it is reported before anything is connected.
    if (!address.error.empty()) {
      section.Add(Level::kError, "db.name", shown + ": " + address.error);
      return;
    }
    if (address.host.empty()) {
      section.Add(Level::kError, "db.no-host",
                  shown + " names no server: the login check attaches through a server only (host:path)");
      return;
    }
    std::string detail;
    const std::string server = "server " + Shown(address.host) + " port " + Shown(address.port);
    // Only connects and never logs in, so an answer shows that something listens on the port, not
    // that the database or its password is right. The wait is bounded by the environment's connect
    // timeout.
    switch (ProbePort(address.host, address.port, environment_.connect_timeout, detail)) {
      case PortState::kAnswers:
        section.Add(Level::kOk, "db.answers", shown + ": " + server + " answers (" + detail + "; no login tried)");
        break;
      case PortState::kRefused:
        section.Add(Level::kError, "db.refused", shown + ": " + server + " refuses connections (" + detail + ")");
        break;
      case PortState::kSilent:
        section.Add(Level::kError, "db.silent",
                    shown + ": " + server + " does not answer within " +
                        std::to_string(environment_.connect_timeout.count()) + " ms (" + detail + ")");
        break;
      case PortState::kUnresolved:
        section.Add(Level::kError, "db.unresolved", shown + ": the server's name does not resolve (" + detail + ")");
        break;
    }
  }

  const Options& options_;
  const CheckEnvironment& environment_;
  CheckReport report_;
  std::string root_;       // absolute drive root
  std::string real_root_;  // the same without links
  std::vector<std::string> store_folders_;  // every store folder's Windows path
  // An index and not a reference, so that it stays right while more sections are added to the
  // report.
  size_t settings_section_ = 0;
};

}  // namespace

CheckEnvironment ProcessEnvironment() {
  CheckEnvironment environment;
  // The effective user is the one whose rights the system applies to file access, which is what
  // the probes measure.
  const uid_t uid = geteuid();
  // Null when the user has no account entry, as can happen in a container; the name is then "?".
  // The result lies in static storage, so the name is copied at once.
  const passwd* pw = getpwuid(uid);
  environment.user = std::string(pw ? pw->pw_name : "?") + " (uid " + std::to_string(uid) + ")";
  environment.root = uid == 0;
  // When stderr is a file or a pipe the function stays empty, and Check tests for that before each
  // use, so no control sequences end up in a log.
  if (isatty(STDERR_FILENO)) {
    environment.progress = [](const std::string& line) {
      // Returns to the start of the line and clears to its end before writing, so a shorter line
      // leaves nothing of a longer one and an empty line just clears. Without a newline the text
      // has to be flushed.
      std::fprintf(stderr, "\r\033[K%s", line.c_str());
      std::fflush(stderr);
    };
  }
  return environment;
}

CheckReport RunCheck(const Options& options, const CheckEnvironment& environment) {
  return Check(options, environment).Run();
}

std::string CheckUsageText() {
  return "usage: vok-httpd check [--json] [--config FILE] [--drive-root DIR] [--settings FILE] [flags]\n\n"
         "Checks what vok-httpd would serve with the same flags: the settings file, each store\n"
         "folder, the manuals and images folders, the support database's port and the file\n"
         "systems under them. Reads only; the probes of the store folders' file systems make\n"
         "and remove hidden temporaries. Run it as the service's user.\n\n"
         "  --json    the report as one JSON object\n"
         "  --help    this text\n\n"
         "Exit status: 0 clean, 1 with warnings, 2 with errors.\n";
}

int CheckCommand(const std::vector<std::string>& args) {
  std::vector<std::string> server_args;
  bool json = false;
  for (const std::string& arg : args) {
    // Answers at once, before the other arguments are parsed, so the help appears even beside a
    // flag that would be refused.
    if (arg == "--help" || arg == "-h") {
      std::fputs(CheckUsageText().c_str(), stdout);
      return 0;
    }
    if (arg == "--json") {
      json = true;
    } else {
      // Anything that is not the check's own goes to the server's option parser, so the check
      // works from the same flags as the server and refuses the same mistakes.
      server_args.push_back(arg);
    }
  }
  std::string error;
  const auto options = ParseOptions(server_args, error);
  if (!options) {
    std::fprintf(stderr, "vok-httpd check: %s (see check --help)\n", error.c_str());
    // The same status as a report with errors, so a script that tests for 2 also catches a wrong
    // command line. The message goes to stderr, which keeps stdout free for the report.
    return 2;
  }
  const CheckReport report = RunCheck(*options, ProcessEnvironment());
  const std::string text = json ? ReportJson(report) : ReportText(report);
  // Written by length, so the report comes out whole whatever bytes it holds.
  std::fwrite(text.data(), 1, text.size(), stdout);
  return report.ExitStatus();
}

}  // namespace host

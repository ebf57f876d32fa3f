// Reading of profile (INI) files with the Windows profile semantics: section
// and key names compared without regard to the case of any Windows-1252
// letter, blanks around names and values dropped, ";" lines are comments, the
// first matching section and key win, a value wholly enclosed in one pair of
// double or single quotes loses them, values cut at 2047 characters. A file
// saved as Unicode (UTF-16 with its mark, either byte order) is read as its
// Windows-1252 text and then by the same rules. Any thread.
//
// Every call reads the file as it stands when the call begins. The text of the
// last file read (one file, at most kMaxCachedProfileBytes) is kept and used
// again, without a system call, while the watch of the file's folder
// (name_index.h, local file systems) reports no change in it since the read;
// without a watch, while a stat of the file shows the same device, inode, size and
// modification and change times to the nanosecond, and only once the file's
// last change lies kProfileSettleSeconds before the read that cached it: an
// edit within one tick of a coarse file clock is never missed. With the text,
// the list of the sections last asked for by prefix is kept (built in one pass
// over the text, at most a few times the text's size), and is stale with it.
// The text kept is the file's Windows-1252 text, converted once (at most
// kMaxCachedProfileBytes of file, so at most that much text).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

inline constexpr size_t kMaxProfileValue = 2047;
// Largest file whose text is kept between calls; a larger one is read on
// every call.
inline constexpr size_t kMaxCachedProfileBytes = 4 * 1024 * 1024;
// How long after its last change a file's cached text is still read afresh.
inline constexpr long kProfileSettleSeconds = 3;

// Returns the value of `key` in `section` of the file at `host_path` as it
// stands now, or empty text when the file, section or key is absent. A file
// that exists but cannot be opened or read (no descriptor left, access
// denied, a folder in its place, an I/O error) throws IoError: it is never
// taken for an empty one.
std::string ReadProfileString(const std::string& host_path,
                              std::string_view section, std::string_view key);

// Returns the same from a file's content already in memory.
std::string FindProfileString(std::string_view text, std::string_view section,
                              std::string_view key);

// Returns the Windows-1252 text the reader finds in a file's content
// `bytes`: after the mark FF FE the UTF-16LE text, after FE FF the UTF-16BE
// text, converted as Utf16ToCp1252 converts (a character without a
// Windows-1252 form is "?"; the text ends at an odd last byte or a lone
// surrogate); after the UTF-8 mark the rest as it is; else `bytes` as they are.
std::string ProfileFileText(std::string_view bytes);

// Returns, in file order, the name and the value of `key` of every section of
// the file at `host_path` whose name begins with `section_prefix` (letter case
// ignored), as the file stands now. A section named twice is listed once, with
// the value ReadProfileString gives. Empty when the file is absent; throws
// IoError as ReadProfileString does.
using ProfileSections = std::vector<std::pair<std::string, std::string>>;
ProfileSections ReadProfileSections(const std::string& host_path,
                                    std::string_view section_prefix,
                                    std::string_view key);

// Returns the same list, shared: while the file's text is the one kept, every
// call with the same prefix and key gets the one list back, so a caller may
// keep what it derives from the list for as long as the pointer stays the
// same. Throws as ReadProfileSections does.
std::shared_ptr<const ProfileSections> SharedProfileSections(
    const std::string& host_path, std::string_view section_prefix,
    std::string_view key);

// A line of a profile file that the readers above take into account: a
// section header, or a key line (with "=") and the section it lies in.
struct ProfileLine {
  size_t number = 0;     // from 1
  std::string section;   // the header's name, or the section of a key ("" before the first header)
  std::string key;       // empty for a header
  std::string value;     // as ReadProfileString would return it
};

// Returns every header and key line of the file at `host_path` as the readers
// see its text, in file order; blank, comment and other lines are left out.
// Empty when the file is absent; throws IoError as ReadProfileString does.
std::vector<ProfileLine> ReadProfileOutline(const std::string& host_path);

// Returns the same outline of `text`, Windows-1252 text as ProfileFileText
// gives it.
std::vector<ProfileLine> ProfileTextOutline(std::string_view text);

}  // namespace platform

#include "util/utils.h"

#include <optional>
#include <utility>

#include "platform/fs.h"
#include "platform/regional.h"
#include "platform/text.h"

namespace vok {
namespace {

bool SameLetter(char a, char b) {
  return platform::UpperCp1252(static_cast<unsigned char>(a)) ==
         platform::UpperCp1252(static_cast<unsigned char>(b));
}

// Plain wildcard match: "*" any run (also empty), "?" exactly one character.
// Backtracks only to the last "*", which is enough for these two wildcards;
// each name character is tried against at most the whole mask, which is
// bounded, so the time is linear in the name's length.
bool WildcardMatch(std::string_view name, std::string_view mask) {
  size_t n = 0, m = 0;
  size_t star = std::string_view::npos, star_n = 0;
  while (n < name.size()) {
    if (m < mask.size() && mask[m] == '*') {
      star = m++;
      star_n = n;
    } else if (m < mask.size() && (mask[m] == '?' || SameLetter(mask[m], name[n]))) {
      ++m;
      ++n;
    } else if (star != std::string_view::npos) {
      m = star + 1;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  return m == mask.size();
}

// One folder of the search: sub-folders first, then the matching files, each
// handed to `emit` with the folder it lies in. `folder` grows by a sub-folder
// name on the way down and is given back as it came. Sub-folders are opened
// relative to `opened`, and links to folders are not followed, so the search
// neither loops nor leaves the tree. A link to a file is handed on unless
// `keep_link` refuses it.
template <typename Emit>
void CollectInto(const platform::Folder& opened, std::string& folder, std::string_view mask,
                 Emit& emit, const LinkFilter& keep_link) {
  const std::vector<platform::FolderEntry> entries = opened.List();
  const size_t length = folder.size();
  for (const auto& entry : entries) {
    if (entry.kind == platform::EntryKind::kFolder && !entry.is_link) {
      folder += '\\';
      folder += entry.name;
      CollectInto(opened.OpenChild(entry.name), folder, mask, emit, keep_link);
      folder.resize(length);
    }
  }
  for (const auto& entry : entries) {
    if (entry.kind != platform::EntryKind::kFile || !MatchesMask(entry.name, mask)) continue;
    if (entry.is_link && keep_link) {
      const std::string path = folder + '\\' + entry.name;
      if (!keep_link(opened, path, entry.name)) continue;
    }
    emit(std::string_view(folder), std::string_view(entry.name));
  }
}

}  // namespace

bool MatchesMask(std::string_view name, std::string_view raw_mask) {
  if (raw_mask.empty() || raw_mask.size() > kMaxMaskLength) return false;
  // "**" means what "*" means; with the runs gone, "x.**" is "x.*".
  char collapsed[kMaxMaskLength];
  size_t length = 0;
  for (char ch : raw_mask) {
    if (ch == '*' && length > 0 && collapsed[length - 1] == '*') continue;
    collapsed[length++] = ch;
  }
  const std::string_view mask(collapsed, length);
  const bool has_dot = name.find('.') != std::string_view::npos;
  // "x." asks for names without an extension.
  if (mask.back() == '.') {
    return !has_dot && WildcardMatch(name, mask.substr(0, mask.size() - 1));
  }
  // "x.*" also takes the name "x" itself, so "*.*" takes every name.
  if (mask.size() >= 2 && mask.ends_with(".*") && !has_dot &&
      WildcardMatch(name, mask.substr(0, mask.size() - 2))) {
    return true;
  }
  return WildcardMatch(name, mask);
}

void CollectFiles(std::string_view folder, std::string_view mask,
                  std::vector<std::string>& list) {
  // A failure anywhere leaves `list` as it was: what was added is taken back.
  const size_t kept = list.size();
  std::string path(folder);
  auto emit = [&](std::string_view in, std::string_view name) {
    std::string& line = list.emplace_back();
    line.reserve(in.size() + 1 + name.size());
    line.append(in).append(1, '\\').append(name);
  };
  try {
    CollectInto(platform::Folder::Open(folder), path, mask, emit, nullptr);
  } catch (...) {
    list.resize(kept);
    throw;
  }
}

std::string ListFilesText(std::string_view folder, std::string_view mask) {
  return ListFilesText(platform::Folder::Open(folder), folder, mask);
}

std::string ListFilesText(const platform::Folder& opened, std::string_view folder,
                          std::string_view mask, const LinkFilter& keep_link) {
  // The lines go straight into one text; a failure discards it whole.
  std::string text;
  std::string path(folder);
  auto emit = [&](std::string_view in, std::string_view name) {
    text.append(in).append(1, '\\').append(name).append("\r\n");
  };
  CollectInto(opened, path, mask, emit, keep_link);
  return text;
}

namespace {

// The folder part of `path` as a path of its own, and its last component:
// "D:\Img\a.png" is "D:\Img\" and "a.png", "D:a.png" is "D:" and
// "a.png", "a.png" (in the current folder, the root of C:) is "." and "a.png".
std::pair<std::string_view, std::string_view> SplitLast(std::string_view path) {
  const size_t separator = path.find_last_of("\\/");
  if (separator != std::string_view::npos) {
    return {path.substr(0, separator + 1), path.substr(separator + 1)};
  }
  const bool drive = path.size() >= 2 && path[1] == ':';
  return {drive ? path.substr(0, 2) : std::string_view("."), path.substr(drive ? 2 : 0)};
}

}  // namespace

double GetFileDate(std::string_view path) {
  // The last component is a search pattern: a name listed with "?" for a
  // letter Windows-1252 lacks finds its file, the first match of its folder.
  const auto [folder, name] = SplitLast(path);
  const bool pattern = name.find_first_of("?*") != std::string_view::npos;
  const std::optional<timespec> written =
      pattern ? platform::FirstMatchLastWriteTime(
                    folder, [mask = name](std::string_view entry) { return MatchesMask(entry, mask); })
              : platform::LastWriteTime(path);
  return written ? platform::FileTimeToDateTime(*written) : platform::Now();
}

std::string ReplaceAll(std::string_view text, std::string_view search,
                       std::string_view replacement) {
  if (search.empty()) return std::string(text);
  std::string out;
  size_t from = 0;
  for (size_t at = text.find(search); at != std::string_view::npos;
       at = text.find(search, from)) {
    out.append(text.substr(from, at - from));
    out.append(replacement);
    from = at + search.size();
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace vok

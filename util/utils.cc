#include "util/utils.h"

#include <algorithm>
#include <memory>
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

// A ListingMemory without a bound, for the searches whose results their
// callers keep (the manuals, the images).
class UnboundedMemory final : public platform::ListingMemory {
 public:
  void Take(size_t) override {}
  void Give(size_t) noexcept override {}
};

// One folder of the search: sub-folders first, then the matching files, each
// handed to `emit` with the folder it lies in. `folder` grows by a sub-folder
// name on the way down and is given back as it came. Sub-folders are opened
// relative to `opened`, and links to folders are not followed, so the search
// neither loops nor leaves the tree. A link to a file is handed on unless
// `keep_link` refuses it. The names of each folder on the way down are taken
// from `memory`.
template <typename Emit>
void CollectInto(const platform::Folder& opened, std::string& folder, std::string_view mask,
                 platform::ListingMemory& memory, Emit& emit, const LinkFilter& keep_link) {
  const platform::PackedEntries entries = opened.ListPacked(memory);
  const size_t length = folder.size();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries.kind(i) == platform::EntryKind::kFolder && !entries.is_link(i)) {
      folder += '\\';
      folder += entries.name(i);
      CollectInto(opened.OpenChild(entries.name(i)), folder, mask, memory, emit, keep_link);
      folder.resize(length);
    }
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries.kind(i) != platform::EntryKind::kFile || !MatchesMask(entries.name(i), mask)) continue;
    if (entries.is_link(i) && keep_link) {
      const std::string path = folder + '\\' + std::string(entries.name(i));
      if (!keep_link(opened, path, entries.name(i))) continue;
    }
    emit(std::string_view(folder), entries.name(i));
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
  UnboundedMemory memory;
  try {
    CollectInto(platform::Folder::Open(folder), path, mask, memory, emit, nullptr);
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
  UnboundedMemory memory;
  CollectInto(opened, path, mask, memory, emit, keep_link);
  return text;
}

ListingText::ListingText(ListingBudget& budget) : share_(std::make_unique<ListingShare>(budget)) {}

ListingText::~ListingText() { Clear(); }

void ListingText::Clear() noexcept {
  if (share_) share_->Give(blocks_.size() * kBlockBytes);
  blocks_.clear();
  size_ = 0;
}

void ListingText::Append(std::string_view bytes) {
  while (!bytes.empty()) {
    size_t used = size_ % kBlockBytes;
    if (used == 0 && size_ / kBlockBytes == blocks_.size()) {
      share_->Take(kBlockBytes);
      try {
        blocks_.push_back(std::make_unique<char[]>(kBlockBytes));
      } catch (...) {
        share_->Give(kBlockBytes);
        throw;
      }
    }
    const size_t n = std::min(bytes.size(), kBlockBytes - used);
    std::copy_n(bytes.data(), n, blocks_.back().get() + used);
    size_ += n;
    bytes.remove_prefix(n);
  }
}

void ListingText::Drain(const std::function<void(std::string_view)>& write) {
  // Each block is given back as soon as it has been written.
  while (!blocks_.empty()) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size_, kBlockBytes));
    write(std::string_view(blocks_.front().get(), n));
    blocks_.erase(blocks_.begin());
    share_->Give(kBlockBytes);
    size_ -= n;
  }
}

ListingText ListFilesInBlocks(const platform::Folder& opened, std::string_view folder, std::string_view mask,
                              ListingBudget& budget, const LinkFilter& keep_link) {
  ListingText text(budget);
  auto emit = [&](std::string_view in, std::string_view name) {
    text.Append(in);
    text.Append("\\");
    text.Append(name);
    text.Append("\r\n");
  };
  std::string path(folder);
  CollectInto(opened, path, mask, *text.share_, emit, keep_link);
  return text;
}

ListingText ListFilesInBlocks(std::string_view folder, std::string_view mask, ListingBudget& budget) {
  return ListFilesInBlocks(platform::Folder::Open(folder), folder, mask, budget);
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

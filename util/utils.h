// File routines of the actions: recursive folder search into listing text,
// file dates and text replacement. Any thread; the one state they share is
// the listing budget (listing_budget.h) of the listings in blocks.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/listing_budget.h"

namespace platform {
class Folder;
}

namespace vok {

// Appends to `list` the full path (folder, "\", sub-folders joined by "\",
// name) of every regular file under `folder` whose name matches `mask`;
// within each folder the contents of its sub-folders come first. Throws
// platform::IoError when the folder or a sub-folder cannot be read; `list`
// is then left as it was.
void CollectFiles(std::string_view folder, std::string_view mask,
                  std::vector<std::string>& list);

// Returns CollectFiles of `folder` and `mask` as lines each ended by CR LF.
std::string ListFilesText(std::string_view folder, std::string_view mask);

// Decides whether a listing names a matching symbolic link to a file: the
// entry `name` of the open folder `in`, listed as `path`.
using LinkFilter =
    std::function<bool(const platform::Folder& in, std::string_view path, std::string_view name)>;

// Returns the same for the folder already open as `opened`, whose paths
// begin with `folder`; sub-folders are opened relative to it. With
// `keep_link`, a link to a file is listed only when it says so.
std::string ListFilesText(const platform::Folder& opened, std::string_view folder,
                          std::string_view mask, const LinkFilter& keep_link = nullptr);

// A listing text held in 64 KiB blocks taken from a ListingBudget, so that
// no block is copied as the text grows and each goes back as it is written.
// Move-only; one thread at a time.
class ListingText {
 public:
  static constexpr size_t kBlockBytes = 64 << 10;

  ListingText(ListingText&&) noexcept = default;
  ListingText& operator=(ListingText&&) = delete;
  ~ListingText();

  uint64_t size() const noexcept { return size_; }
  // Calls `write` with the text's bytes in order, a block at most each
  // time, giving back each block once `write` has returned; the text is
  // empty afterwards.
  void Drain(const std::function<void(std::string_view)>& write);

 private:
  friend ListingText ListFilesInBlocks(const platform::Folder&, std::string_view, std::string_view, ListingBudget&,
                                       const LinkFilter&);
  explicit ListingText(ListingBudget& budget);
  void Append(std::string_view bytes);
  void Clear() noexcept;

  std::unique_ptr<ListingShare> share_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  uint64_t size_ = 0;
};

// Returns ListFilesText of `opened` (listed as `folder`), `mask` and
// `keep_link` in blocks, with the names of each folder read on the way and
// the text taken from `budget`. Throws platform::IoError as ListFilesText
// does, and platform::OutOfMemoryError when the budget refuses the listing
// (ListingShare::Take).
ListingText ListFilesInBlocks(const platform::Folder& opened, std::string_view folder, std::string_view mask,
                              ListingBudget& budget, const LinkFilter& keep_link = nullptr);
// The same for `folder` opened here.
ListingText ListFilesInBlocks(std::string_view folder, std::string_view mask, ListingBudget& budget);

// Returns the last-write time of the file at `path` as a local date-time at
// two-second resolution, or now when there is no such file. A last component
// holding "?" or "*" is a mask (MatchesMask) in its folder, as a listed name
// holds "?" for each character Windows-1252 lacks: the first entry of the
// folder's order that it matches decides, and when that is a folder the
// answer is now too. A wildcard above the last component finds nothing.
double GetFileDate(std::string_view path);

// Returns `text` with every occurrence of `search` (case significant,
// scanning left to right) replaced; an empty `search` changes nothing.
std::string ReplaceAll(std::string_view text, std::string_view search,
                       std::string_view replacement);

// The longest path Windows takes (MAX_PATH less its terminating NUL): a mask
// longer than this can never name a file there.
inline constexpr size_t kMaxMaskLength = 259;

// Returns true when `name` matches the wildcard `mask` as Windows matches
// file names ("*", "?", letter case ignored; "*.*" matches every name,
// "*." names without a dot; a run of "*" is one "*"; an empty mask, or one
// longer than kMaxMaskLength, matches nothing). Takes time linear in the
// length of `name`.
bool MatchesMask(std::string_view name, std::string_view mask);

}  // namespace vok

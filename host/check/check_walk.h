// The check's walk of a folder tree (a store, manuals or images folder and
// every folder below it) in bounded memory: folders are streamed one entry at
// a time, depth first, never listed whole; what is kept of the findings is a
// count and the first kNamedPerFinding paths of each kind. One thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>

namespace host {

// Paths named per kind of finding and tree; the rest are counted.
inline constexpr size_t kNamedPerFinding = 10;
// Folders below the tree's top that the walk enters at most.
inline constexpr int kMaxWalkDepth = 64;
// Names of one folder compared for letter case in one read (8 bytes each);
// a larger folder is read once more for each further share of names.
inline constexpr size_t kCaseCheckNames = 1 << 20;

// A count and the first (smallest) kNamedPerFinding paths of one kind.
struct NamedPaths {
  uint64_t count = 0;
  std::set<std::string> first;
  void Add(const std::string& path);
};

struct TreeFindings {
  uint64_t folders = 0;           // the top folder included
  uint64_t files = 0;             // regular files, in every folder
  uint64_t pending = 0;           // *.dwl directly in the top folder
  uint64_t confirmed = 0;         // *.xml directly in the top folder
  NamedPaths case_twins;          // "a: X.xml = x.XML": names of one folder differing only in case
  NamedPaths not_cp1252;          // names of files (and links) with a character Windows-1252 lacks (or not UTF-8)
  NamedPaths not_windows;         // names of files (and links) Windows refuses (":", "*", control characters, ...)
  NamedPaths folders_not_cp1252;  // the same of folders, which a listing cannot open
  NamedPaths folders_not_windows;
  NamedPaths links_out;           // "a/b -> /etc": symbolic links to folders leading out of the drive root
  NamedPaths links_unlisted;      // "a/b -> /x": links to files the listing leaves out (see LinkListed)
  NamedPaths links_broken;        // symbolic links leading nowhere
  NamedPaths unreadable;          // "a: Permission denied": folders that could not be read
  NamedPaths too_deep;            // folders below kMaxWalkDepth, not entered
};

// Returns true when `path` (a path without links) is `folder` or lies below it.
bool IsBelow(const std::string& folder, const std::string& path);

// Returns the other entries of the folder `host_folder` whose names differ
// from `name` only in case (at most kNamedPerFinding of them, smallest first),
// read one entry at a time.
std::set<std::string> CaseVariants(const std::string& host_folder, const std::string& name);

// Called now and then with the entries seen so far.
using WalkProgress = std::function<void(uint64_t entries)>;

// Tells whether the server's listing names the link to a file `host_name`
// of the open folder `dir_fd`, as it judges such a link.
using LinkListed = std::function<bool(int dir_fd, const char* host_name)>;

// Walks the existing folder `host_folder` (a link there is followed; links
// below it are not). Paths in the findings start with `label`, which stands
// for `host_folder`; they are host bytes, shown with PrintableName.
// `real_root` is the drive root without links, for judging where links lead.
// Hidden names (starting with ".") are passed over, as the server's listings
// pass over them. `case_check_names` bounds the names compared in one read
// of a folder (tests lower it). A link to a file is found only when
// `listed` refuses it, as unlisted. Returns false, with `error`, when the top
// cannot be read.
bool WalkTree(const std::string& host_folder, const std::string& label, const std::string& real_root,
              TreeFindings& findings, std::string& error, const WalkProgress& progress = nullptr,
              size_t case_check_names = kCaseCheckNames, const LinkListed& listed = nullptr);

}  // namespace host

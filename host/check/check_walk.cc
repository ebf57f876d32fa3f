// Depth-first walk with one open folder stream per level. Letter case is
// judged with the resolution's own key (platform::CaseKey), so two names
// reported as twins are two names the server cannot tell apart.
#include "host/check/check_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <system_error>
#include <vector>

#include "platform/encoding.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/resolve.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "platform/win_error.h"

namespace host {
namespace {

using platform::UniqueDir;
using platform::UniqueFd;

// Entries between two calls of the progress callback.
constexpr uint64_t kProgressEvery = 4096;

constexpr std::string_view kPendingExt = ".dwl";
constexpr std::string_view kConfirmedExt = ".xml";

std::string ErrorText() { return std::error_code(platform::LastErrno(), std::generic_category()).message(); }

std::string Join(const std::string& folder, std::string_view name) {
  return folder.empty() ? std::string(name) : folder + "/" + std::string(name);
}

bool HasExtension(std::string_view name, std::string_view ext) {
  return name.size() > ext.size() && platform::EqualsIgnoreCaseCp1252(name.substr(name.size() - ext.size()), ext);
}

uint64_t HashKey(std::string_view key) { return std::hash<std::string_view>{}(key); }

// Opens a stream of its own over the folder `dir_fd`, from its first entry.
UniqueDir Reread(int dir_fd) {
  UniqueFd fd(openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return nullptr;
  UniqueDir dir(fdopendir(fd.get()));
  if (dir) fd.release();
  return dir;
}

// Calls `visit(name, key_hash)` for each visible name of the folder that has
// a case key. False when the folder cannot be read again.
template <typename Visit>
bool ForEachKey(int dir_fd, Visit visit) {
  const UniqueDir dir = Reread(dir_fd);
  if (!dir) return false;
  while (const dirent* d = readdir(dir.get())) {
    if (platform::IsHiddenName(d->d_name)) continue;
    if (const auto key = platform::CaseKey(d->d_name)) visit(std::string_view(d->d_name), HashKey(*key));
  }
  return true;
}

// Finds the names of the folder `dir_fd` that differ only in case. The
// names' key hashes are sorted in shares of at most `share_size`; only
// the names of hashes seen twice are read into memory, for the report.
void FindCaseTwins(int dir_fd, const std::string& rel, size_t share_size, NamedPaths& twins) {
  uint64_t names = 0;
  ForEachKey(dir_fd, [&](std::string_view, uint64_t) { ++names; });
  // Shares half full on average, so that none overflows by the chance of the hashes.
  const uint64_t shares = names / std::max<size_t>(share_size / 2, 1) + 1;
  std::set<uint64_t> twice;
  std::vector<uint64_t> hashes;
  for (uint64_t share = 0; share < shares; ++share) {
    hashes.clear();
    ForEachKey(dir_fd, [&](std::string_view, uint64_t h) {
      if (h % shares == share && hashes.size() < share_size) hashes.push_back(h);
    });
    std::sort(hashes.begin(), hashes.end());
    for (size_t i = 1; i < hashes.size(); ++i) {
      if (hashes[i] == hashes[i - 1]) twice.insert(hashes[i]);
    }
  }
  if (twice.empty()) return;
  // The names behind each hash seen twice, grouped by their very key.
  std::map<std::string, std::vector<std::string>> groups;
  ForEachKey(dir_fd, [&](std::string_view name, uint64_t h) {
    if (twice.count(h)) groups[*platform::CaseKey(name)].emplace_back(name);
  });
  for (auto& [key, group] : groups) {
    if (group.size() < 2) continue;  // two keys of one hash
    std::sort(group.begin(), group.end());
    std::string line;
    for (const std::string& name : group) line += (line.empty() ? "" : " = ") + name;
    twins.Add(rel + ": " + line);
  }
}

// One folder being read: its stream and its path below the top.
struct Level {
  UniqueDir dir;
  std::string rel;
};

class Walker {
 public:
  Walker(const std::string& top, const std::string& label, const std::string& real_root, TreeFindings& findings,
         const WalkProgress& progress, size_t case_check_names, const LinkListed& listed)
      : top_(top),
        label_(label),
        real_root_(real_root),
        findings_(findings),
        progress_(progress),
        case_check_names_(case_check_names),
        listed_(listed) {}

  bool Run(std::string& error) {
    UniqueFd fd(open(top_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) {
      error = ErrorText();
      return false;
    }
    if (!Enter(fd, label_)) {
      error = ErrorText();
      return false;
    }
    while (!stack_.empty()) {
      const dirent* d = readdir(stack_.back().dir.get());
      if (d == nullptr) {
        stack_.pop_back();
        continue;
      }
      if (platform::IsHiddenName(d->d_name)) continue;  // also "." and ".."
      Visit(*d);
    }
    return true;
  }

 private:
  // Starts reading the folder `fd` at `rel`: its letter case first, in reads
  // of its own, then its entries one at a time.
  bool Enter(UniqueFd& fd, std::string rel) {
    FindCaseTwins(fd.get(), rel, case_check_names_, findings_.case_twins);
    UniqueDir dir(fdopendir(fd.get()));
    if (!dir) return false;
    fd.release();
    ++findings_.folders;
    stack_.push_back({std::move(dir), std::move(rel)});
    return true;
  }

  void Visit(const dirent& d) {
    if (progress_ && ++entries_ % kProgressEvery == 0) progress_(entries_);
    const int dir_fd = dirfd(stack_.back().dir.get());
    const std::string rel = Join(stack_.back().rel, d.d_name);

    unsigned char type = d.d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(dir_fd, d.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        CheckName(d.d_name, rel, false);
        return;
      }
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    CheckName(d.d_name, rel, type == DT_DIR);
    if (type == DT_LNK) {
      CheckLink(rel, dir_fd, d.d_name);
    } else if (type == DT_REG) {
      ++findings_.files;
      if (stack_.size() == 1) {
        findings_.pending += HasExtension(d.d_name, kPendingExt);
        findings_.confirmed += HasExtension(d.d_name, kConfirmedExt);
      }
    } else if (type == DT_DIR) {
      if (stack_.size() > static_cast<size_t>(kMaxWalkDepth)) {
        findings_.too_deep.Add(rel);
        return;
      }
      UniqueFd child(openat(dir_fd, d.d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (child.get() < 0 || !Enter(child, rel)) findings_.unreadable.Add(rel + ": " + ErrorText());
    }
  }

  // A file name the server lists as "?" in place of some characters, or one
  // that Windows itself refuses, cannot be asked for by the back office. A
  // folder of such a name is one the listing cannot open by the name it
  // reads, so the listing fails as a whole (links to folders it passes over).
  void CheckName(std::string_view host_name, const std::string& rel, bool folder) {
    const std::string cp1252 = platform::Utf8ToCp1252(host_name);
    if (platform::Cp1252ToUtf8(cp1252) != host_name) {
      (folder ? findings_.folders_not_cp1252 : findings_.not_cp1252).Add(rel);
    } else if (!platform::IsWindowsName(cp1252)) {
      (folder ? findings_.folders_not_windows : findings_.not_windows).Add(rel);
    }
  }

  void CheckLink(const std::string& rel, int dir_fd, const char* name) {
    const std::string path = top_ + rel.substr(label_.size());
    std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), &free);
    struct stat st;
    if (!real) {
      findings_.links_broken.Add(rel);
    } else if (stat(real.get(), &st) == 0 && S_ISREG(st.st_mode)) {
      // A link to a file is listed and read as the file, wherever it is,
      // unless the listing leaves it out.
      if (listed_ && !listed_(dir_fd, name)) findings_.links_unlisted.Add(rel + " -> " + real.get());
    } else if (!IsBelow(real_root_, real.get())) {
      findings_.links_out.Add(rel + " -> " + real.get());
    }
  }

  const std::string& top_;
  const std::string& label_;
  const std::string& real_root_;
  TreeFindings& findings_;
  const WalkProgress& progress_;
  const size_t case_check_names_;
  const LinkListed& listed_;
  std::vector<Level> stack_;
  uint64_t entries_ = 0;
};

}  // namespace

bool IsBelow(const std::string& folder, const std::string& path) {
  if (folder == "/") return true;
  return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                            path[folder.size()] == '/');
}

std::set<std::string> CaseVariants(const std::string& host_folder, const std::string& name) {
  NamedPaths variants;
  const auto key = platform::CaseKey(name);
  const UniqueDir dir(opendir(host_folder.c_str()));
  if (!key || !dir) return {};
  while (const dirent* d = readdir(dir.get())) {
    if (d->d_name != name && platform::CaseKey(d->d_name) == key) variants.Add(d->d_name);
  }
  return variants.first;
}

void NamedPaths::Add(const std::string& path) {
  ++count;
  first.insert(path);
  if (first.size() > kNamedPerFinding) first.erase(std::prev(first.end()));
}

bool WalkTree(const std::string& host_folder, const std::string& label, const std::string& real_root,
              TreeFindings& findings, std::string& error, const WalkProgress& progress,
              size_t case_check_names, const LinkListed& listed) {
  return Walker(host_folder, label, real_root, findings, progress, case_check_names, listed).Run(error);
}

}  // namespace host

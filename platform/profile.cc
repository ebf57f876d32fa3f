// Profile-file lookup over the whole file text: one read into a buffer, then
// a scan of views over it; nothing is cached between calls.
#include "platform/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "platform/text.h"
#include "platform/unique_fd.h"
#include "platform/win_error.h"

namespace platform {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Returns the next line of `text` from `pos` and moves `pos` past its end
// (CR LF, LF or CR).
std::string_view NextLine(std::string_view text, size_t& pos) {
  const size_t start = pos;
  while (pos < text.size() && text[pos] != '\n' && text[pos] != '\r') ++pos;
  std::string_view line = text.substr(start, pos - start);
  if (pos < text.size()) {
    if (text[pos] == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') ++pos;
    ++pos;
  }
  return line;
}

// The text without the UTF-8 byte-order mark an editor may have put first.
std::string_view WithoutByteOrderMark(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

std::string CleanValue(std::string_view value) {
  value = Trim(value);
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  if (value.size() > kMaxProfileValue) value = value.substr(0, kMaxProfileValue);
  return std::string(value);
}

// The whole text of a profile file. A settings file is small: one read into
// the inline buffer takes all of it, and only a file that fills the buffer is
// looked at and read on into the heap.
class ProfileText {
 public:
  // Reads the file at `host_path`; false when there is no such file. Throws
  // IoError when it exists but cannot be opened or read.
  bool Read(const std::string& host_path) {
    const UniqueFd file(open(host_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    const int fd = file.get();
    if (fd < 0) {
      if (LastErrno() == ENOENT || LastErrno() == ENOTDIR) return false;
      throw IoError(LastWinError());
    }
    ssize_t n;
    do {
      n = read(fd, inline_, sizeof inline_);
    } while (n < 0 && LastErrno() == EINTR);
    if (n < 0) throw IoError(LastWinError());
    // A regular file reads short only at its end; a FIFO without a writer
    // reads nothing, as an empty file does.
    if (static_cast<size_t>(n) < sizeof inline_) {
      text_ = std::string_view(inline_, static_cast<size_t>(n));
      return true;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) throw IoError(LastWinError());
    if (!S_ISREG(st.st_mode)) throw IoError(kErrorAccessDenied);
    heap_.assign(inline_, sizeof inline_);
    heap_.resize(std::max(static_cast<size_t>(st.st_size) + 1, 2 * sizeof inline_));
    size_t used = sizeof inline_;
    for (;;) {
      if (used == heap_.size()) heap_.resize(heap_.size() * 2);
      n = read(fd, heap_.data() + used, heap_.size() - used);
      if (n > 0) {
        used += static_cast<size_t>(n);
      } else if (n == 0) {
        break;
      } else if (LastErrno() != EINTR) {
        throw IoError(LastWinError());
      }
    }
    heap_.resize(used);
    text_ = heap_;
    return true;
  }

  std::string_view text() const { return text_; }

 private:
  char inline_[8192];
  std::string heap_;
  std::string_view text_;
};

}  // namespace

std::string FindProfileString(std::string_view text, std::string_view section,
                              std::string_view key) {
  text = WithoutByteOrderMark(text);
  size_t pos = 0;
  bool in_section = false;
  while (pos < text.size()) {
    const std::string_view line = Trim(NextLine(text, pos));
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      const size_t close = line.find(']');
      if (close == std::string_view::npos) continue;
      // Only the first section of a name counts: the next header ends it.
      if (in_section) return std::string();
      in_section = EqualsIgnoreCaseCp1252(Trim(line.substr(1, close - 1)), section);
      continue;
    }
    if (!in_section) continue;
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    if (EqualsIgnoreCaseCp1252(Trim(line.substr(0, equals)), key)) {
      return CleanValue(line.substr(equals + 1));
    }
  }
  return std::string();
}

std::string ReadProfileString(const std::string& host_path,
                              std::string_view section, std::string_view key) {
  ProfileText file;
  if (!file.Read(host_path)) return std::string();
  return FindProfileString(file.text(), section, key);
}

}  // namespace platform

namespace platform {

std::vector<std::pair<std::string, std::string>> ReadProfileSections(
    const std::string& host_path, std::string_view section_prefix, std::string_view key) {
  ProfileText file;
  if (!file.Read(host_path)) return {};
  const std::string_view text = WithoutByteOrderMark(file.text());
  std::vector<std::pair<std::string, std::string>> found;
  size_t pos = 0;
  while (pos < text.size()) {
    const std::string_view line = Trim(NextLine(text, pos));
    if (line.empty() || line.front() != '[') continue;
    const size_t close = line.find(']');
    if (close == std::string_view::npos) continue;
    const std::string_view name = Trim(line.substr(1, close - 1));
    if (name.size() < section_prefix.size() ||
        !EqualsIgnoreCaseCp1252(name.substr(0, section_prefix.size()), section_prefix)) {
      continue;
    }
    bool seen = false;
    for (const auto& known : found) seen = seen || EqualsIgnoreCaseCp1252(known.first, name);
    if (seen) continue;
    // The value follows the single-key reader's rules, first section of a name included.
    found.emplace_back(std::string(name), FindProfileString(text, name, key));
  }
  return found;
}

}  // namespace platform

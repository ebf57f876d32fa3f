// Windows path -> host path. The Windows path is checked the way the Windows
// file calls check it, split on both separators and resolved by name; the
// result never leaves its drive folder (or its unc/server/share folder).
#include "platform/paths.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/config.h"
#include "platform/encoding.h"
#include "platform/resolve.h"
#include "platform/settings_names.h"
#include "platform/win_error.h"

namespace platform {
namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool IsAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// True for the characters Windows refuses anywhere in a path (the drive's
// ":" is checked apart).
bool IsRefused(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  if (c < 32) return true;  // NUL and the control characters
  switch (ch) {
    case '<': case '>': case '"': case '|': case '?': case '*': case ':':
      return true;
    default:
      return false;
  }
}

// The drive root without its trailing "/" (the root "/" kept), "." when none.
std::string_view DriveRoot() {
  std::string_view root = GetConfig().drive_root;
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  if (root.empty()) root = ".";
  return root;
}

}  // namespace

MappedPath MapPathParts(std::string_view win_path) {
  MappedPath result;
  if (win_path.empty()) {
    result.win_error = kErrorPathNotFound;
    return result;
  }

  // The part after the drive (or after the UNC prefix's two separators).
  std::string_view rest = win_path;
  std::string prefix;
  size_t floor = 0;  // components ".." may not remove
  if (win_path.size() >= 2 && win_path[1] == ':' && IsAsciiLetter(win_path[0])) {
    prefix = std::string(1, static_cast<char>(win_path[0] | 0x20));
    rest = win_path.substr(2);
  } else if (win_path.size() >= 2 && IsSeparator(win_path[0]) && IsSeparator(win_path[1])) {
    prefix = "unc";
    rest = win_path.substr(2);
    floor = 2;  // server and share
  } else {
    prefix = "c";  // rooted or relative: the current folder is the root of C:
  }

  // Each request maps a few paths: one allocation for the list of parts.
  std::vector<std::string_view> parts;
  parts.reserve(static_cast<size_t>(std::count_if(rest.begin(), rest.end(), IsSeparator)) + 1);
  size_t start = 0;
  for (size_t i = 0; i <= rest.size(); ++i) {
    if (i < rest.size() && !IsSeparator(rest[i])) {
      if (IsRefused(rest[i])) {
        result.win_error = kErrorInvalidName;
        return result;
      }
      continue;
    }
    std::string_view part = rest.substr(start, i - start);
    start = i + 1;
    if (part.empty()) continue;
    const bool in_floor = parts.size() < floor;
    if (part == "." || part == "..") {
      // The server and the share are names, not references.
      if (in_floor) {
        result.win_error = kErrorInvalidName;
        return result;
      }
      if (part == ".." && parts.size() > floor) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }

  if (parts.size() < floor) {
    result.win_error = kErrorBadPathName;  // a UNC path needs server and share
    return result;
  }

  const std::string_view root = DriveRoot();
  result.drive.reserve(root.size() + 1 + prefix.size());
  result.drive.append(root).append(1, '/').append(prefix);
  result.fixed = floor;
  result.parts.reserve(parts.size());
  for (std::string_view part : parts) result.parts.push_back(Cp1252ToUtf8(part));
  return result;
}

HostPathResult MapPath(std::string_view win_path) {
  MappedPath mapped = MapPathParts(win_path);
  HostPathResult result;
  result.win_error = mapped.win_error;
  if (!mapped.ok()) return result;
  size_t size = mapped.drive.size();
  for (const std::string& part : mapped.parts) size += 1 + part.size();
  result.path.reserve(size);
  result.path.append(mapped.drive);
  for (const std::string& part : mapped.parts) {
    result.path += '/';
    result.path += part;
  }
  return result;
}

bool IsWindowsName(std::string_view name) {
  if (name.empty()) return false;
  for (char ch : name) {
    if (IsSeparator(ch) || IsRefused(ch)) return false;
  }
  return true;
}

bool IsSafePathPart(std::string_view text, bool store) {
  // One pass: a separator, a ":" or two dots in a row.
  char previous = '\0';
  for (const char c : text) {
    if (c == '\\' || c == '/' || c == ':' || (c == '.' && previous == '.')) return false;
    previous = c;
  }
  return !(store && text == ".");
}

std::string_view SettingsWinPath() { return kSettingsWinPath; }

std::shared_ptr<const std::string> SharedSettingsHostPath() {
  const Config& config = GetConfig();
  if (!config.settings_path.empty()) return std::make_shared<const std::string>(config.settings_path);
  return ResolvedHostPath(kSettingsWinPath);
}

std::string SettingsHostPath() {
  const Config& config = GetConfig();
  if (!config.settings_path.empty()) return config.settings_path;
  return ResolvePath(kSettingsWinPath).path;
}

}  // namespace platform

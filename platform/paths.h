// Windows paths ("D:\Pedidos\VELDOR\x.xml", Windows-1252) mapped onto host
// paths (UTF-8) under the drive root of the Config: drive X: is
// <root>/x, a path starting with one "\" (or a relative one) is on drive c,
// \\server\share\rest is <root>/unc/server/share/rest. "\" and "/" both
// separate; "." and ".." are resolved by name, never above the drive.
// Pure functions, any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The outcome of mapping: the host path, or the Windows error a file call on
// `win_path` would fail with (kErrorInvalidName for a NUL byte, a character
// Windows refuses in a name, or a ":" outside the drive; kErrorPathNotFound for
// an empty path; kErrorBadPathName for a UNC path without server and share).
struct HostPathResult {
  std::string path;
  int win_error = 0;
  bool ok() const noexcept { return win_error == 0; }
};

HostPathResult MapPath(std::string_view win_path);

// The same mapping split into its drive folder (<root>/x, or <root>/unc) and
// the host names of the components below it, for walking the path one
// component at a time. The first `fixed` components (server and share of a
// UNC path) belong to the drive: they are found, never created.
struct MappedPath {
  std::string drive;
  std::vector<std::string> parts;
  size_t fixed = 0;
  int win_error = 0;
  bool ok() const noexcept { return win_error == 0; }
};

MappedPath MapPathParts(std::string_view win_path);

// Returns true when `name` (Windows-1252) can be one component of a Windows
// path: not empty, no separator and none of the characters Windows refuses.
bool IsWindowsName(std::string_view name);

// Returns false when `text` (Windows-1252), a store code or a batch key put
// into a path as one component, could lead out of its folder: it holds "\",
// "/", ":" or "..", or (`store` true) it is a lone ".".
bool IsSafePathPart(std::string_view text, bool store);

// Returns the Windows path of the settings file.
std::string_view SettingsWinPath();

// Returns the host path of the settings file: the Config's, or the fixed
// Windows path resolved as every other path is (resolve.h).
std::string SettingsHostPath();

// Returns the same path, shared (see ResolvedHostPath).
std::shared_ptr<const std::string> SharedSettingsHostPath();

}  // namespace platform

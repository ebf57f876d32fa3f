// Windows system error numbers and texts, as the original host shows them.
// errno becomes a Windows error here and nowhere else. Thread-safe.
#pragma once

#include <string>

namespace platform {

inline constexpr int kErrorFileNotFound = 2;
inline constexpr int kErrorPathNotFound = 3;
inline constexpr int kErrorAccessDenied = 5;
inline constexpr int kErrorSharingViolation = 32;
inline constexpr int kErrorHandleEof = 38;
inline constexpr int kErrorFileExists = 80;
inline constexpr int kErrorDiskFull = 112;
inline constexpr int kErrorInvalidName = 123;
inline constexpr int kErrorBadPathName = 161;
inline constexpr int kErrorAlreadyExists = 183;

// Returns the Windows error number for `err` (an errno value); an errno with
// no Windows counterpart is returned unchanged.
int WinErrorFromErrno(int err) noexcept;

// Returns errno as the failed call of this thread left it, for callers that
// branch on its value (EINTR, EINVAL) without reading errno themselves.
int LastErrno() noexcept;

// Returns the Windows error number for errno as it stands now.
int LastWinError() noexcept;

// Returns the system text for a Windows error number without its final full
// stop ("The system cannot find the file specified"); for a number that is not
// in the table, the errno text of the same number.
std::string WinErrorText(int win_error);

}  // namespace platform

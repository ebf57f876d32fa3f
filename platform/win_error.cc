// The one table from errno to Windows error numbers, and the Windows texts of
// those numbers. This is the only file that reads errno.
#include "platform/win_error.h"

#include <cerrno>
#include <cstring>

namespace platform {
namespace {

struct ErrnoMapping {
  int err;
  int win_error;
};

// Windows reports a missing parent folder (3) apart from a missing file (2);
// errno does not, so callers that care look at the parent themselves.
constexpr ErrnoMapping kErrnoTable[] = {
    {ENOENT, kErrorFileNotFound},
    {ENOTDIR, kErrorPathNotFound},
    {EACCES, kErrorAccessDenied},
    {EPERM, kErrorAccessDenied},
    {EISDIR, kErrorAccessDenied},
    {EMFILE, 4},
    {ENFILE, 4},
    {EBADF, 6},
    {ENOMEM, 8},
    {EXDEV, 17},
    {EROFS, 19},
    {ENODEV, 21},
    {EBUSY, kErrorSharingViolation},
    {ETXTBSY, kErrorSharingViolation},
    {EWOULDBLOCK, kErrorSharingViolation},
    {EEXIST, kErrorFileExists},
    {EINVAL, 87},
    {EPIPE, 109},
    {ENOSPC, kErrorDiskFull},
    {EDQUOT, kErrorDiskFull},
    {ENOTEMPTY, 145},
    {ENAMETOOLONG, 206},
    {EFBIG, 223},
    {EIO, 1117},
    {ELOOP, 1921},
};

struct WinText {
  int win_error;
  const char* text;  // without the final full stop
};

constexpr WinText kTextTable[] = {
    {kErrorFileNotFound, "The system cannot find the file specified"},
    {kErrorPathNotFound, "The system cannot find the path specified"},
    {4, "The system cannot open the file"},
    {kErrorAccessDenied, "Access is denied"},
    {6, "The handle is invalid"},
    {8, "Not enough memory resources are available to process this command"},
    {17, "The system cannot move the file to a different disk drive"},
    {19, "The media is write protected"},
    {21, "The device is not ready"},
    {kErrorSharingViolation,
     "The process cannot access the file because it is being used by another "
     "process"},
    {kErrorHandleEof, "Reached the end of the file"},
    {kErrorFileExists, "The file exists"},
    {87, "The parameter is incorrect"},
    {109, "The pipe has been ended"},
    {kErrorDiskFull, "There is not enough space on the disk"},
    {kErrorInvalidName,
     "The filename, directory name, or volume label syntax is incorrect"},
    {kErrorBadPathName, "The specified path is invalid"},
    {145, "The directory is not empty"},
    {kErrorAlreadyExists, "Cannot create a file when that file already exists"},
    {206, "The filename or extension is too long"},
    {223, "The file size exceeds the limit allowed and cannot be saved"},
    {1117,
     "The request could not be performed because of an I/O device error"},
    {1921, "The name of the file cannot be resolved by the system"},
};

}  // namespace

int LastErrno() noexcept { return errno; }

int WinErrorFromErrno(int err) noexcept {
  for (const ErrnoMapping& m : kErrnoTable) {
    if (m.err == err) return m.win_error;
  }
  return err;
}

int LastWinError() noexcept { return WinErrorFromErrno(errno); }

std::string WinErrorText(int win_error) {
  for (const WinText& t : kTextTable) {
    if (t.win_error == win_error) return t.text;
  }
  char buffer[256];
  // The GNU strerror_r returns its text, which may or may not be `buffer`.
  return strerror_r(win_error, buffer, sizeof buffer);
}

}  // namespace platform

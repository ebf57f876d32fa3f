// Messages of the error kinds, built once when the error is raised.
#include "platform/errors.h"

#include <string>

#include "platform/win_error.h"

namespace platform {

IoError::IoError(int win_error)
    : Error("I/O error " + std::to_string(win_error)), code_(win_error) {}

FileOpenError::FileOpenError(std::string_view win_path, int win_error)
    : Error("Cannot open file \"" + std::string(win_path) + "\". " +
            WinErrorText(win_error)),
      code_(win_error) {}

FileCreateError::FileCreateError(std::string_view win_path, int win_error)
    : Error("Cannot create file \"" + std::string(win_path) + "\". " +
            WinErrorText(win_error)),
      code_(win_error) {}

}  // namespace platform

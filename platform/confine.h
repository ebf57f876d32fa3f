// Confinement of caller-supplied Windows paths to a set of allowed folders.
// Paths are judged by where they really lead on the host: "..", symbolic
// links, the drive mapping and the letter case of names (resolve.h) are
// resolved before the comparison, and an open
// file can be judged by its descriptor, so a link swapped in between the check
// and the open is still caught. No shared state; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Returns true when `win_path` leads to a place below one of `win_folders`
// (the folder itself counts only when `folder_itself` is true). For a path
// that does not exist yet, its deepest existing ancestor is resolved and the
// rest appended; the folders are resolved the same way. False when
// `win_path` cannot be mapped; a folder that cannot be mapped allows nothing.
// A folder whose name finds a symbolic link (as written or in another letter
// case) is where the link leads, as for the actions that write there.
bool IsInsideFolders(std::string_view win_path,
                     const std::vector<std::string>& win_folders,
                     bool folder_itself = false);

// Returns true when the open host descriptor `fd` refers to a file or folder
// below one of `win_folders` (the folder itself counts only when
// `folder_itself` is true). False when the descriptor's path cannot be
// resolved (a file deleted meanwhile, for one).
bool IsOpenFileInside(int fd, const std::vector<std::string>& win_folders,
                      bool folder_itself = false);

// Returns true when the entry `name` (Windows-1252) of the open folder
// `folder_fd`, its links followed, leads to a place below one of
// `win_folders`. False when it leads nowhere.
bool IsEntryInside(int folder_fd, std::string_view name, const std::vector<std::string>& win_folders);

}  // namespace platform

// What a mounted file system refused and will refuse again: the no-replace
// rename and unnamed files, which network and FUSE file systems lack. A
// refusal is remembered by the device number of the mount, so that the next
// confirmation or upload on that mount takes its fallback at once instead of
// asking again. Lock-free; any thread. The memory holds for the file-system
// calls in force: SetFsCalls forgets it.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace platform {

enum class Refusal : unsigned {
  kRenameNoReplace = 1,  // renameat2 with RENAME_NOREPLACE
  kUnnamedFile = 2,      // open with O_TMPFILE
};

// Mounts whose refusals are remembered. A refusal on a further mount is not
// remembered: that mount is asked every time, which costs a call but changes
// no outcome.
inline constexpr size_t kMountsRemembered = 64;

// Returns true once some mount refused something: until then a caller need
// not find the device of its folder (a host on local disks alone never does).
bool AnyMountRefusal() noexcept;

// Returns true when the mount of device `device` refused `what` before.
bool MountRefuses(dev_t device, Refusal what) noexcept;

// Remembers that the mount of device `device` refused `what`.
void RememberMountRefusal(dev_t device, Refusal what) noexcept;

// Forgets every refusal. Not safe while requests run (as SetFsCalls).
void ForgetMountRefusals() noexcept;

}  // namespace platform

// The end of the process after SIGTERM or SIGINT, for main's thread alone:
// the extension's unload bounded by the shutdown deadline, then the exit.
// The extension may leave threads behind in the database client library (a
// call to a server that stopped answering goes on by itself), so the process
// never runs its static destructors at the end: they would tear down what
// those threads still use.
#pragma once

#include <chrono>

#include "host/server/extension_loader.h"

namespace host {

// Unloads `extension` on a thread of its own and waits for the unload until
// `deadline`. Returns false when it was still under way then; it is left to
// the process's end.
bool UnloadBefore(Extension& extension, std::chrono::steady_clock::time_point deadline);

// Ends the process with `status` once standard output and standard error
// are flushed (the access log writes each line as it goes), with _exit: no
// static destructor runs. In a build with the leak checker, `check_leaks`
// first runs the check an ordinary exit would, when no other thread is left.
[[noreturn]] void LeaveProcess(int status, bool check_leaks);

}  // namespace host

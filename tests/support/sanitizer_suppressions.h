// Sanitizer suppressions for test programs that attach databases. The
// database client library is not built with the sanitizers: it keeps
// process-lifetime allocations (the big-number constants of its password
// exchange) and takes its own mutexes in an order the thread checker cannot
// follow, and its own threads end only with its static destructors, which the
// host never runs (it leaves with _exit). Include this header in the programs
// that attach; without the sanitizers the definitions are never called.
#pragma once

// Thread-checker suppressions, also for a child process (a file named by
// TSAN_OPTIONS=suppressions=...).
inline constexpr const char* kTsanSuppressions = "deadlock:libfbclient.so\n"
                                                 "race:libfbclient.so\n"
                                                 "thread:libfbclient.so\n";

extern "C" inline __attribute__((used, visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libfbclient.so\n"
         "leak:libtommath.so\n";
}

extern "C" inline __attribute__((used, visibility("default"))) const char* __tsan_default_suppressions() {
  return kTsanSuppressions;
}

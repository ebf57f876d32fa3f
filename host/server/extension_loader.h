// Loads the extension library and holds its three entry points; finds the
// library beside the program and hands it the flags it reads. Load and
// Unload run on the main thread; HttpExtensionProc may be called from any
// thread between them.
#pragma once

#include <string>

#include "host/common/options.h"

#include "include/vok_extension.h"

namespace host {

// Returns the extension beside the program: lib/vokmobile.so in a build
// folder, lib/vok-httpd/vokmobile.so when installed.
std::string DefaultExtensionPath();

// Hands the extension the flags it reads from the environment once, when it
// starts (drive root, settings file, short date format, no fsync); called
// before it is loaded, on the main thread.
void ExportConfiguration(const Options& options);

class Extension {
 public:
  Extension() = default;
  ~Extension();
  Extension(const Extension&) = delete;
  Extension& operator=(const Extension&) = delete;

  // Opens the library at `path` and calls GetExtensionVersion once. Returns
  // false with `error` set when the library cannot be opened, lacks an entry
  // point, or GetExtensionVersion refuses. What GetExtensionVersion throws
  // passes on, the library closed.
  bool Load(const std::string& path, std::string& error);

  // Serves one request; the extension's own return value.
  uint32_t Serve(VokControlBlock* ecb) const { return proc_(ecb); }

  // Calls TerminateExtension and closes the library. Safe to call twice.
  void Unload();

 private:
  void* handle_ = nullptr;
  VokHttpExtensionProcFn proc_ = nullptr;
  VokTerminateExtensionFn terminate_ = nullptr;
};

}  // namespace host

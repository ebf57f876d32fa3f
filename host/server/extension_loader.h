// Loads the extension library and holds its three entry points. Load and
// Unload run on the main thread; HttpExtensionProc may be called from any
// thread between them.
#pragma once

#include <string>

#include "include/vok_extension.h"

namespace host {

class Extension {
 public:
  Extension() = default;
  ~Extension();
  Extension(const Extension&) = delete;
  Extension& operator=(const Extension&) = delete;

  // Opens the library at `path` and calls GetExtensionVersion once. Returns
  // false with `error` set when the library cannot be opened, lacks an entry
  // point, or GetExtensionVersion refuses.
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

#include "host/server/extension_loader.h"

#include <dlfcn.h>

#include "host/common/failure_report.h"

namespace host {

Extension::~Extension() { Unload(); }

bool Extension::Load(const std::string& path, std::string& error) {
  // RTLD_LOCAL keeps the extension's own symbols out of the host's namespace.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = dlerror();
    error = CannotText("load", path, why ? why : "unknown error");
    return false;
  }
  auto version = reinterpret_cast<VokGetExtensionVersionFn>(dlsym(handle_, "GetExtensionVersion"));
  proc_ = reinterpret_cast<VokHttpExtensionProcFn>(dlsym(handle_, "HttpExtensionProc"));
  terminate_ = reinterpret_cast<VokTerminateExtensionFn>(dlsym(handle_, "TerminateExtension"));
  if (version == nullptr || proc_ == nullptr || terminate_ == nullptr) {
    error = path + " lacks an extension entry point";
    dlclose(handle_);
    handle_ = nullptr;
    return false;
  }
  VokExtensionVersion record{};
  if (!version(&record)) {
    error = "GetExtensionVersion of " + path + " refused to start";
    dlclose(handle_);
    handle_ = nullptr;
    return false;
  }
  return true;
}

void Extension::Unload() {
  if (handle_ == nullptr) return;
  terminate_(0);
  dlclose(handle_);
  handle_ = nullptr;
}

}  // namespace host

// The library's entry points. Each is a barrier: no exception crosses into
// the host. The module instances live in the pool (module_pool.h), whose
// static object is destroyed when the library is unloaded.
#include <cstring>

#include "include/vok_extension.h"
#include "platform/config.h"
#include "web/front.h"

extern "C" {

VOK_EXPORT VOK_BOOL GetExtensionVersion(VokExtensionVersion* version) {
  if (version == nullptr) return VOK_FALSE;
  try {
    // The host hands its flags over through the environment.
    platform::ConfigureFromEnvironment();
    version->dwExtensionVersion = VOK_EXTENSION_VERSION(2, 0);
    std::memset(version->lpszExtensionDesc, 0, sizeof version->lpszExtensionDesc);
    return VOK_TRUE;
  } catch (...) {
    return VOK_FALSE;
  }
}

VOK_EXPORT uint32_t HttpExtensionProc(VokControlBlock* ecb) {
  if (ecb == nullptr) return HSE_STATUS_ERROR;
  return vok::ServeRequest(ecb);
}

// Destroys nothing: the instances go with the library.
VOK_EXPORT VOK_BOOL TerminateExtension(uint32_t) { return VOK_TRUE; }

}  // extern "C"

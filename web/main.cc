// Placeholder entry points until the front lands.
#include "include/vok_extension.h"

extern "C" {
VOK_EXPORT VOK_BOOL GetExtensionVersion(VokExtensionVersion*) { return VOK_FALSE; }
VOK_EXPORT uint32_t HttpExtensionProc(VokControlBlock*) { return HSE_STATUS_ERROR; }
VOK_EXPORT VOK_BOOL TerminateExtension(uint32_t) { return VOK_TRUE; }
}

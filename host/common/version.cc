/*
 * Defines the program's version string, "unknown" unless the build defines VOK_VERSION.
 */
#include "host/common/version.h"

#ifndef VOK_VERSION
#define VOK_VERSION "unknown"
#endif

namespace host {

const char kVersion[] = VOK_VERSION;

}  // namespace host

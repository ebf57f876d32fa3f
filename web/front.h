// The request front: serves one call of HttpExtensionProc to its end on the
// calling thread, with a module instance from the library's pool. Any number
// of threads at once.
#pragma once

#include <cstdint>

#include "include/vok_extension.h"

namespace vok {

// Takes an instance, routes the request by its path, runs the handler, sends
// the answer (or an error page) and puts the instance back. Returns
// HSE_STATUS_SUCCESS when a handler ran without error, HSE_STATUS_ERROR
// otherwise; for a path that matches no action nothing is written. Throws
// nothing.
uint32_t ServeRequest(VokControlBlock* ecb) noexcept;

}  // namespace vok

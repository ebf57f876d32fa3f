#include "web/front.h"

#include <exception>
#include <memory>
#include <new>
#include <string>

#include "platform/errors.h"
#include "platform/resolve.h"
#include "web/error_pages.h"
#include "web/module_pool.h"
#include "web/request.h"
#include "web/uwm.h"

namespace vok {
namespace {

// Runs the matched handler and sends its answer; an escaping error becomes
// the application-error page unless the answer is already out.
uint32_t RunAction(TWM1& module, const ActionItem& action, VokControlBlock* ecb) {
  TWebRequest request(ecb);
  TWebResponse response(ecb);
  std::string message;
  try {
    bool handled = true;
    (module.*action.handler)(request, response, handled);
    response.SendResponse();
    return HSE_STATUS_SUCCESS;
  } catch (const platform::OutOfMemoryError& e) {
    // The host refuses for want of memory as it does for its own consumers;
    // a host that cannot gets the error page.
    if (response.RefuseForMemory()) return HSE_STATUS_ERROR;
    message = e.Message();
  } catch (const platform::Error& e) {
    message = e.Message();
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
    message = "Unknown error";
  }
  if (!response.Sent()) {
    try {
      SendApplicationError(response, message, request.PathInfo());
    } catch (...) {
      // Out of memory while building the page: the host sees the error status.
    }
  }
  return HSE_STATUS_ERROR;
}

}  // namespace

uint32_t ServeRequest(VokControlBlock* ecb) noexcept {
  try {
    // What changed on disk before the request is taken in once, at its first look.
    const platform::RequestView view;
    // 1. Take an instance, or refuse.
    ModulePool& pool = GlobalModulePool();
    std::unique_ptr<TWM1> module;
    try {
      module = pool.Acquire();
    } catch (const platform::Error& e) {
      SendRefusal(ecb, e.KindName(), e.what());
      return HSE_STATUS_ERROR;
    } catch (const std::bad_alloc& e) {
      SendRefusal(ecb, "OutOfMemoryError", e.what());
      return HSE_STATUS_ERROR;
    } catch (const std::exception& e) {
      SendRefusal(ecb, "ModuleCreateError", e.what());
      return HSE_STATUS_ERROR;
    }
    ModuleLease lease(pool, std::move(module));

    // 2. Route by the whole path; no match leaves the answer to the host.
    std::string_view path = ecb->lpszPathInfo ? ecb->lpszPathInfo : "";
    const ActionItem* action = TWM1::FindAction(path);
    if (!action) return HSE_STATUS_ERROR;

    // 3. Run the handler and send its answer; the lease puts the instance back.
    return RunAction(lease.module(), *action, ecb);
  } catch (...) {
    return HSE_STATUS_ERROR;
  }
}

}  // namespace vok

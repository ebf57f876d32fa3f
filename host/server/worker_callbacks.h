// The control block's callbacks, called by the extension on the thread that
// serves the request (a worker, or the connection's I/O thread for a short
// action), and that thread's last step after the extension returns. The
// answer's bytes are written by answer_writing.h; socket work that would
// wait for the client is left to the connection's I/O thread.
#pragma once

#include "host/server/request_state.h"

namespace host {

VOK_BOOL GetServerVariableCallback(VokConnection c, const char* name, char* buffer, uint32_t* size) noexcept;
VOK_BOOL ReadClientCallback(VokConnection c, void* buffer, uint32_t* size) noexcept;
VOK_BOOL WriteClientCallback(VokConnection c, const void* buffer, uint32_t* bytes) noexcept;
VOK_BOOL ServerSupportCallback(VokConnection c, uint32_t request, void* buffer, uint32_t* size,
                               uint32_t* type) noexcept;

// Sends, as the extension returns, what the answer still lacks; what the
// socket does not take waits in the request's backlog.
void FlushAfterExtension(RequestState& r);

}  // namespace host

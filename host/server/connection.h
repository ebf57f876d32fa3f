// The connection's side of vok-httpd: coroutines on the connection's I/O
// thread that read each request, receive its body whole, hand it to a
// worker, finish its answer and close the connection.
#pragma once

#include "host/server/server_state.h"

namespace host {

// Starts serving the connection on `socket` until it closes, on the socket's
// I/O thread; returns at once. `server` must outlive the connection.
void SpawnConnection(ServerState& server, tcp::socket socket);

}  // namespace host

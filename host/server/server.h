// The HTTP side of vok-httpd: accepts connections, reads requests with
// asynchronous I/O on a few I/O threads, and runs the extension for each
// complete request: on the I/O thread itself for an action whose recent calls
// were short (InlinePolicy), on a worker thread otherwise. Listen, Start and
// Shutdown are called from one controlling thread; everything else runs on
// the server's threads.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "host/server/access_log.h"
#include "host/server/extension_loader.h"
#include "host/common/options.h"
#include "host/server/answer_observer.h"
#include "host/server/tls_context.h"

namespace host {

class Server {
 public:
  // The references must outlive the server. `tls`, when given, makes every
  // connection HTTPS with its current context; `observer`, when given, is
  // told of every answered request.
  Server(const Options& options, const Extension& extension, const AccessLog& log,
         const TlsContexts* tls = nullptr, AnswerObserver* observer = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on the sockets handed over for the public listener, or else
  // binds the --listen address (OpenListeners). Returns false with `error`
  // set when the address cannot be resolved or bound.
  bool Listen(std::string& error);

  // Returns the bound addresses as "HOST:PORT" ("[V6]:PORT" for IPv6),
  // joined by ", ".
  std::string LocalAddress() const;

  // Starts the I/O threads, the workers and accepting.
  void Start();

  // Stops accepting, answers the connections accepted (the first request of
  // each, within the header deadline) and lets the requests in flight
  // finish, all within --shutdown-timeout-ms, then stops every thread.
  // Returns false when requests were still running at the deadline; the
  // extension must then not be unloaded.
  bool Shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace host

#include "host/server/server.h"

#include "host/common/inherited_sockets.h"
#include "host/common/listen_socket.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <future>
#include <thread>
#include <vector>

#include "host/server/connection.h"
#include "host/server/refusals.h"
#include "host/server/server_state.h"

namespace host {
namespace {

// The number of I/O threads: --io-threads, or one per processor the process
// may run on (taskset, a container's CPU set), at most 16.
int IoThreads(const Options& options) {
  if (options.io_threads > 0) return options.io_threads;
  cpu_set_t allowed;
  int processors = sched_getaffinity(0, sizeof allowed, &allowed) == 0
                       ? CPU_COUNT(&allowed)
                       : static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(processors, 1, 16);
}

// Each I/O thread runs an I/O context of its own, so that the threads do not
// contend for one scheduler's lock; connections go to them in turn.
std::vector<std::unique_ptr<net::io_context>> MakeContexts(int count) {
  std::vector<std::unique_ptr<net::io_context>> contexts;
  for (int i = 0; i < count; ++i) contexts.push_back(std::make_unique<net::io_context>(1));
  return contexts;
}

// How often each I/O thread's standing timer fires.
constexpr auto kTimerTick = std::chrono::seconds(1);

// Keeps a timer on `context` that fires at every whole tick of the clock.
// Asio re-arms an I/O thread's kernel timer (a system call) whenever a new
// deadline becomes the thread's earliest; with this timer always due first,
// the deadlines of reads and writes (each later than the next tick unless it
// is shorter than one) never do, and the kernel timer is re-armed once a
// tick instead of once a request.
net::awaitable<void> TickForever(net::io_context& context) {
  net::steady_timer tick(context);
  for (;;) {
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    tick.expires_at(std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>((now / kTimerTick + 1) * kTimerTick)));
    error_code ec;
    co_await tick.async_wait(net::redirect_error(net::use_awaitable, ec));
  }
}

}  // namespace

struct Server::Impl {
  Impl(const Options& options, const Extension& extension, const AccessLog& log, const TlsContexts* tls,
       AnswerObserver* observer)
      : server(options, extension, log, tls, observer) {}

  net::io_context& NextContext() {
    next = (next + 1) % contexts.size();
    return *contexts[next];
  }

  net::awaitable<void> AcceptLoop(tcp::acceptor& acceptor) {
    for (;;) {
      tcp::socket socket(NextContext().get_executor());
      error_code ec;
      co_await acceptor.async_accept(socket, net::redirect_error(net::use_awaitable, ec));
      if (ec) {
        if (!acceptor.is_open() || ec == net::error::operation_aborted) co_return;
        // Out of descriptors, or a client gone before its accept: pause, go on.
        net::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(10));
        co_await pause.async_wait(net::redirect_error(net::use_awaitable, ec));
        continue;
      }
      // Beyond the bound on open connections a client is closed at once.
      if (server.connections.fetch_add(1) >= server.options.max_connections) {
        server.connections.fetch_sub(1);
        RecordRefusal(server.log, socket.remote_endpoint(ec).address().to_string(), Refusal::kConnectionLimit);
        socket.close(ec);
        continue;
      }
      // Counted before the acceptor can close, so that shutdown waits for its first request.
      server.awaiting_first.fetch_add(1);
      SpawnConnection(server, std::move(socket));
    }
  }

  ServerState server;
  std::vector<std::unique_ptr<net::io_context>> contexts = MakeContexts(IoThreads(server.options));
  size_t next = 0;  // the context of the last connection; used by the accept loops alone, on context 0
  std::vector<tcp::acceptor> acceptors;  // on context 0

  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
  std::vector<std::thread> threads;
};

Server::Server(const Options& options, const Extension& extension, const AccessLog& log, const TlsContexts* tls,
               AnswerObserver* observer)
    : impl_(std::make_unique<Impl>(options, extension, log, tls, observer)) {}

Server::~Server() {
  if (!impl_->threads.empty()) Shutdown();
}

bool Server::Listen(std::string& error) {
  const Options& options = impl_->server.options;
  return OpenListeners(impl_->contexts[0]->get_executor(), kPublicSocketName, options.listen_host,
                       options.listen_port, "", impl_->acceptors, error);
}

std::string Server::LocalAddress() const {
  std::string addresses;
  for (const auto& acceptor : impl_->acceptors) {
    error_code ec;
    addresses += (addresses.empty() ? "" : ", ") + FormatEndpoint(acceptor.local_endpoint(ec));
  }
  return addresses;
}

void Server::Start() {
  const Options& options = impl_->server.options;
  impl_->server.pool = std::make_unique<WorkerPool>(options.workers);
  for (auto& context : impl_->contexts) {
    impl_->work.push_back(net::make_work_guard(*context));
    net::co_spawn(*context, TickForever(*context), net::detached);
    impl_->threads.emplace_back([&context] {
      pthread_setname_np(pthread_self(), "vok-io");
      context->run();
    });
  }
  for (auto& acceptor : impl_->acceptors) {
    net::co_spawn(*impl_->contexts[0], impl_->AcceptLoop(acceptor), net::detached);
  }
}

bool Server::Shutdown() {
  ServerState& server = impl_->server;
  // Stop accepting; requests already read go on, each answer closing its
  // connection. Closing an inherited socket closes this process's copy
  // alone: the connections waiting in its backlog stay for the next server.
  server.stopping = true;
  std::promise<void> closed;
  net::post(*impl_->contexts[0], [this, &closed] {
    error_code ec;
    for (auto& acceptor : impl_->acceptors) acceptor.close(ec);
    // After any accept that completed before the close and waits to be counted.
    net::post(*impl_->contexts[0], [&closed] { closed.set_value(); });
  });
  closed.get_future().wait();
  // Every connection accepted gets its first request answered: wait until
  // each has read its header or ended, up to --drain-timeout-ms (a client
  // that connected and sends nothing holds the restart no longer); past it
  // none of them starts.
  const auto now = std::chrono::steady_clock::now();
  const auto deadline = now + server.options.shutdown_timeout;
  const auto drained = std::min(deadline, now + server.options.drain_timeout);
  while (server.awaiting_first.load() > 0 && std::chrono::steady_clock::now() < drained) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (server.awaiting_first.load() > 0) server.first_requests_closed = true;
  server.requests_closed = true;
  // Wait for the requests in flight, up to the deadline.
  while (server.in_flight.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (server.in_flight.load() > 0) return false;
  // Stop the I/O threads, then the idle workers.
  impl_->work.clear();
  for (auto& context : impl_->contexts) context->stop();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
  server.pool.reset();
  return true;
}

}  // namespace host

/*
 * Runs a small HTTP server on one io_context driven by one thread. AcceptLoop takes connections
 * and spawns a Serve coroutine for each; Serve reads a request header, has Answer build the
 * response and writes it, until an error or the end of keep-alive. As the coroutines share that
 * thread, `not_ready` and the status pages hold up the other connections while they run. Listen
 * must come before Start, and Stop acts only on a started listener; the destructor calls it.
 */
#include "host/admin/admin_listener.h"

#include <atomic>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "host/common/inherited_sockets.h"
#include "host/common/listen_socket.h"
#include "host/admin/admin_metrics.h"
#include "host/server/metrics.h"

namespace host {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using beast::error_code;

// Bounds of the admin listener: its clients are scrapers and probes on the
// same machine, so they are small.
constexpr int kMaxConnections = 16;
// A longer request header makes the read fail, and the connection then closes with no answer.
constexpr uint32_t kHeaderLimit = 8 * 1024;
// Also bounds how long a kept-alive connection may sit idle before its next request.
constexpr std::chrono::seconds kReadTimeout{10};
constexpr std::chrono::seconds kWriteTimeout{10};

}  // namespace

struct AdminListener::Impl {
  Impl(std::string h, std::string p, std::function<std::string()> n, const StatusPages* s)
      : host(std::move(h)), port(std::move(p)), not_ready(std::move(n)), status(s) {}

  // Returns the answer to one request.
  http::response<http::string_body> Answer(const http::request<http::empty_body>& request) {
    // A new response has status 200, so the branches below set a result only where another may be
    // needed.
    http::response<http::string_body> answer;
    answer.version(request.version());
    answer.set(http::field::server, "vok-httpd");
    answer.set(http::field::content_type, "text/plain; charset=utf-8");
    std::string_view target = request.target();
    // Without a "?" find gives npos and the whole target stays; "/readyz?x=1" becomes "/readyz".
    target = target.substr(0, target.find('?'));
    // Tested ahead of the paths, so a POST to an unknown path gets 405, not 404.
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
      answer.result(http::status::method_not_allowed);
      answer.set(http::field::allow, "GET, HEAD");
      answer.body() = "only GET and HEAD\n";
    } else if (target == "/healthz") {
      answer.body() = "ok\n";
    } else if (target == "/readyz") {
      // Asked once, so that the status and the body rest on the same reason.
      std::string reason = not_ready();
      answer.result(reason.empty() ? http::status::ok : http::status::service_unavailable);
      answer.body() = (reason.empty() ? std::string("ready") : reason) + "\n";
    } else if (status && target == "/") {
      answer.set(http::field::content_type, "text/html; charset=utf-8");
      answer.set(http::field::cache_control, "no-store");
      answer.body() = status->Html();
    } else if (status && target == "/status.json") {
      answer.set(http::field::content_type, "application/json");
      answer.set(http::field::cache_control, "no-store");
      answer.body() = status->Json();
    } else if (target == "/metrics") {
      answer.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
      // Readiness as a gauge too, judged at each scrape as /readyz judges it.
      answer.body() = ProcessMetrics().Exposition() + ProcessAdminMetrics().Exposition() +
                      "# HELP vok_ready 1 when /readyz answers ready, 0 otherwise.\n# TYPE vok_ready gauge\nvok_ready " +
                      (not_ready().empty() ? "1" : "0") + "\n";
    } else {
      answer.result(http::status::not_found);
      answer.body() = "not found\n";
    }
    answer.keep_alive(request.keep_alive());
    // Sets Content-Length from the body, so it must run before the body is cleared: HEAD /healthz
    // still tells 3 bytes, the length of "ok\n".
    answer.prepare_payload();
    if (request.method() == http::verb::head) answer.body().clear();
    return answer;
  }

  // Owns the socket of one connection, whose place in `open` AcceptLoop has already taken.
  net::awaitable<void> Serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    // Kept across requests: a read may already have taken in bytes of the next one.
    beast::flat_buffer buffer;
    for (;;) {
      error_code ec;
      // A parser handles a single message, so each round needs a new one.
      http::request_parser<http::empty_body> parser;
      parser.header_limit(kHeaderLimit);
      stream.expires_after(kReadTimeout);
      co_await http::async_read_header(stream, buffer, parser, net::redirect_error(net::use_awaitable, ec));
      if (ec) break;
      auto answer = Answer(parser.get());
      // No admin request has a body; one that comes with a body is answered
      // and the connection closed, its body unread.
      if (parser.chunked() || parser.content_length().value_or(0) > 0) answer.keep_alive(false);
      // A HEAD answer keeps its Content-Length but sends no body.
      http::response_serializer<http::string_body> serializer(answer);
      if (parser.get().method() == http::verb::head) serializer.split(true);
      stream.expires_after(kWriteTimeout);
      if (parser.get().method() == http::verb::head) {
        co_await http::async_write_header(stream, serializer, net::redirect_error(net::use_awaitable, ec));
      } else {
        co_await http::async_write(stream, serializer, net::redirect_error(net::use_awaitable, ec));
      }
      if (ec || !answer.keep_alive()) break;
    }
    // The peer may be gone already, so a failed shutdown doesn't matter.
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    // Gives back the place taken in AcceptLoop; without it the listener would refuse everyone
    // after 16 connections.
    open.fetch_sub(1);
  }

  net::awaitable<void> AcceptLoop() {
    for (;;) {
      tcp::socket socket(context);
      error_code ec;
      co_await acceptor.async_accept(socket, net::redirect_error(net::use_awaitable, ec));
      if (ec) {
        // A closed acceptor or a cancelled accept ends the loop; other errors are retried.
        if (!acceptor.is_open() || ec == net::error::operation_aborted) co_return;
        // Keeps a lasting error, such as running out of file descriptors, from spinning the
        // thread.
        net::steady_timer pause(context, std::chrono::milliseconds(10));
        co_await pause.async_wait(net::redirect_error(net::use_awaitable, ec));
        continue;
      }
      // fetch_add returns the count before this connection: with 16 open it gives 16, so the 17th
      // is closed unanswered and its place given back.
      if (open.fetch_add(1) >= kMaxConnections) {
        open.fetch_sub(1);
        socket.close(ec);
        continue;
      }
      net::co_spawn(context, Serve(std::move(socket)), net::detached);
    }
  }

  std::string host;
  std::string port;
  std::function<std::string()> not_ready;
  const StatusPages* status;
  // Declared before the acceptor, which uses it and so must be destroyed first. The hint 1 says
  // that a single thread runs it.
  net::io_context context{1};
  tcp::acceptor acceptor{context};
  std::atomic<int> open{0};
  std::thread thread;
};

AdminListener::AdminListener(std::string host, std::string port, std::function<std::string()> not_ready,
                             const StatusPages* status)
    : impl_(std::make_unique<Impl>(std::move(host), std::move(port), std::move(not_ready), status)) {}

AdminListener::~AdminListener() { Stop(); }

bool AdminListener::Listen(std::string& error) {
  return OpenListener(impl_->acceptor, kAdminSocketName, impl_->host, impl_->port, "admin address ", error);
}

// Reads the address from the socket, not from the configured text; the error_code overload keeps a
// failure from throwing.
std::string AdminListener::LocalAddress() const {
  error_code ec;
  return FormatEndpoint(impl_->acceptor.local_endpoint(ec));
}

// The accept loop is queued before the thread starts, because run() returns at once when it has no
// work.
void AdminListener::Start() {
  net::co_spawn(impl_->context, impl_->AcceptLoop(), net::detached);
  impl_->thread = std::thread([this] { impl_->context.run(); });
}

void AdminListener::Stop() {
  // Covers both a listener never started and a second call, since a joined thread is no longer
  // joinable.
  if (!impl_->thread.joinable()) return;
  impl_->context.stop();
  impl_->thread.join();
}

}  // namespace host

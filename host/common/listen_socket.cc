/*
 * Turns a listener's name and address into acceptors ready to accept. OpenListeners tries three
 * sources in turn, inherited sockets by name, an inherited socket by address, then a fresh bind,
 * and stops at the first that applies. OpenListener runs it on a scratch vector and moves the
 * single result out. The inherited sockets must have been taken before either is called, or a new
 * socket is bound instead.
 */
#include "host/common/listen_socket.h"

#include <unistd.h>

#include <boost/asio.hpp>

#include "host/common/failure_report.h"
#include "host/common/inherited_sockets.h"

namespace host {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Appends an acceptor that owns the inherited `socket`. Returns false with
// `error` set when asio cannot take it (the descriptor is closed then).
bool AdoptSocket(const net::any_io_executor& executor, const InheritedSocket& socket, const std::string& what,
                 std::vector<tcp::acceptor>& acceptors, std::string& error) {
  boost::system::error_code ec;
  tcp::acceptor acceptor(executor);
  // The acceptor owns the descriptor only once assign succeeds; after a failure it has to be
  // closed by hand.
  acceptor.assign(socket.endpoint.protocol(), socket.fd, ec);
  if (ec) {
    ::close(socket.fd);
    error = CannotText("listen on", what + FormatEndpoint(socket.endpoint) + " (inherited " + socket.name + ")",
                       ec.message());
    return false;
  }
  acceptors.push_back(std::move(acceptor));
  return true;
}

}  // namespace

bool OpenListeners(const net::any_io_executor& executor, const std::string& name, const std::string& host,
                   const std::string& port, const std::string& what, std::vector<tcp::acceptor>& acceptors,
                   std::string& error) {
  // Sockets handed over under the listener's name serve at their own addresses.
  auto named = ClaimInheritedSockets(name);
  bool ok = true;
  // The call stands left of && so that each claimed socket is adopted even after one failed: they
  // have already left the held list.
  for (const auto& socket : named) ok = AdoptSocket(executor, socket, what, acceptors, error) && ok;
  if (!named.empty()) return ok;

  boost::system::error_code ec;
  tcp::resolver resolver(executor);
  auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    error = CannotText("resolve", what + host, ec.message());
    return false;
  }
  // Only the first address the name resolves to is used.
  tcp::endpoint endpoint = results.begin()->endpoint();
  // A socket handed over on the very address is used in place of binding it.
  if (auto socket = ClaimInheritedSocket(endpoint)) return AdoptSocket(executor, *socket, what, acceptors, error);

  tcp::acceptor acceptor(executor);
  // Each step runs only while `ec` is clear, so the text below gives the first failure. Address
  // reuse must be set before bind, which could otherwise fail on a restart while old connections
  // linger in TIME_WAIT.
  if (acceptor.open(endpoint.protocol(), ec); !ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    error = CannotText("listen on", what + FormatEndpoint(endpoint), ec.message());
    return false;
  }
  acceptors.push_back(std::move(acceptor));
  return true;
}

bool OpenListener(tcp::acceptor& acceptor, const std::string& name, const std::string& host,
                  const std::string& port, const std::string& what, std::string& error) {
  std::vector<tcp::acceptor> acceptors;
  if (!OpenListeners(acceptor.get_executor(), name, host, port, what, acceptors, error)) return false;
  if (acceptors.size() > 1) {
    error = CannotText("listen on", what + "on " + std::to_string(acceptors.size()) + " inherited sockets named " + name,
                       "it takes one");
    return false;
  }
  // Success means at least one acceptor, so front() exists; on failure the caller's acceptor is
  // left as it was.
  acceptor = std::move(acceptors.front());
  return true;
}

std::string FormatEndpoint(const tcp::endpoint& endpoint) {
  std::string address = endpoint.address().to_string();
  // Brackets keep the colons of the address apart from the port's: [::1]:8080.
  if (endpoint.address().is_v6()) address = "[" + address + "]";
  return address + ":" + std::to_string(endpoint.port());
}

}  // namespace host

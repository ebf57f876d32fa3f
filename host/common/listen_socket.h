// The listening TCP sockets of the host's listeners, on "HOST:PORT" or
// handed over by the service manager (InheritedSockets), and the text of
// their addresses. Called from the controlling thread before serving.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace host {

// Opens the listening sockets of the listener named `name`
// (kPublicSocketName, say) on `executor`, appending them to `acceptors`: the
// inherited sockets of that name, whatever their addresses; without any, the
// inherited socket bound to `host`:`port`; without one, a socket of its own,
// resolved (passive), bound and listening. Returns false with `error` set,
// naming `what` ("admin address ", say) and the address, when it cannot be
// resolved or bound.
bool OpenListeners(const boost::asio::any_io_executor& executor, const std::string& name,
                   const std::string& host, const std::string& port, const std::string& what,
                   std::vector<boost::asio::ip::tcp::acceptor>& acceptors, std::string& error);

// As OpenListeners, for a listener of one socket, into `acceptor`; more than
// one inherited socket of `name` is an error.
bool OpenListener(boost::asio::ip::tcp::acceptor& acceptor, const std::string& name, const std::string& host,
                  const std::string& port, const std::string& what, std::string& error);

// Returns `endpoint` as "HOST:PORT" ("[V6]:PORT" for IPv6).
std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace host

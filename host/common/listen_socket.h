// A listening TCP socket on "HOST:PORT" and the text of its address, for the
// host's listeners. Called from the controlling thread before serving.
#pragma once

#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace host {

// Resolves `host` and `port` (passive), opens, binds and listens on
// `acceptor`. Returns false with `error` set, naming `what` ("admin
// address", say) and the address, when it cannot be resolved or bound.
bool OpenListener(boost::asio::ip::tcp::acceptor& acceptor, const std::string& host, const std::string& port,
                  const std::string& what, std::string& error);

// Returns `endpoint` as "HOST:PORT" ("[V6]:PORT" for IPv6).
std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace host

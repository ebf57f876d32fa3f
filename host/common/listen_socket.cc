#include "host/common/listen_socket.h"

#include <boost/asio.hpp>

#include "host/common/failure_report.h"

namespace host {

namespace net = boost::asio;
using tcp = net::ip::tcp;

bool OpenListener(tcp::acceptor& acceptor, const std::string& host, const std::string& port,
                  const std::string& what, std::string& error) {
  boost::system::error_code ec;
  tcp::resolver resolver(acceptor.get_executor());
  auto results = resolver.resolve(host, port, tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    error = CannotText("resolve", what + host, ec.message());
    return false;
  }
  tcp::endpoint endpoint = results.begin()->endpoint();
  if (acceptor.open(endpoint.protocol(), ec); !ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    error = CannotText("listen on", what + FormatEndpoint(endpoint), ec.message());
    return false;
  }
  return true;
}

std::string FormatEndpoint(const tcp::endpoint& endpoint) {
  std::string address = endpoint.address().to_string();
  if (endpoint.address().is_v6()) address = "[" + address + "]";
  return address + ":" + std::to_string(endpoint.port());
}

}  // namespace host

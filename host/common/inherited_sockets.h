// The listening sockets a service manager hands over (socket activation):
// LISTEN_FDS descriptors from 3 on, meant for the process LISTEN_PID, each
// named by LISTEN_FDNAMES (a socket unit's FileDescriptorName=). main takes
// them once at start-up; the listeners then claim theirs in place of binding
// (OpenListener), and main checks that none is left over. Controlling thread
// only. Started by hand, without LISTEN_FDS, there are none and nothing
// changes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace host {

// The names that give a socket to the public and to the admin listener.
inline constexpr char kPublicSocketName[] = "vok-httpd-http";
inline constexpr char kAdminSocketName[] = "vok-httpd-admin";

struct InheritedSocket {
  int fd = -1;
  std::string name;
  boost::asio::ip::tcp::endpoint endpoint;  // the address it is bound to
};

// Takes the sockets handed to this process (marking them close-on-exec) and
// unsets LISTEN_FDS, LISTEN_PID and LISTEN_FDNAMES. Returns false with
// `error` set when one is not a listening TCP socket. Takes none when the
// variables are absent or meant for another process.
bool TakeInheritedSockets(std::string& error);

// Removes from the sockets taken, and returns, those named `name`.
std::vector<InheritedSocket> ClaimInheritedSockets(const std::string& name);

// Removes from the sockets taken, and returns, the first one bound to
// `endpoint`, or nothing when none is.
std::optional<InheritedSocket> ClaimInheritedSocket(const boost::asio::ip::tcp::endpoint& endpoint);

// Returns the line that names the sockets taken but claimed by no listener,
// or empty text when every one was claimed.
std::string UnclaimedInheritedSockets();

}  // namespace host

/*
 * Keeps the sockets systemd passed to this process in one list until a listener asks for them.
 * TakeInheritedSockets fills the list, the two claim functions take entries out by name or by
 * bound address, and UnclaimedInheritedSockets puts what is left into words. Taking must therefore
 * come first, then the claims, then the look at the leftovers.
 */
#include "host/common/inherited_sockets.h"

#include <sys/socket.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "host/common/listen_socket.h"

namespace host {
namespace {

using tcp = boost::asio::ip::tcp;

// The sockets taken and not yet claimed; touched by the controlling thread alone.
std::vector<InheritedSocket>& Held() {
  static std::vector<InheritedSocket> held;
  return held;
}

// Returns the address `fd` is bound to, or nothing when it is not a socket.
std::optional<tcp::endpoint> BoundEndpoint(int fd) {
  tcp::endpoint endpoint;
  socklen_t size = static_cast<socklen_t>(endpoint.capacity());
  if (getsockname(fd, endpoint.data(), &size) != 0) return std::nullopt;
  endpoint.resize(size);
  return endpoint;
}

}  // namespace

bool TakeInheritedSockets(std::string& error) {
  char** names = nullptr;
  int count = sd_listen_fds_with_names(1, &names);
  // A negative count is an errno value with its sign turned, hence the minus below.
  if (count < 0) {
    error = std::string("cannot take the inherited sockets: ") + std::strerror(-count);
    return false;
  }
  bool ok = true;
  // Runs on after a bad descriptor, because each name is an allocation of its own to free here;
  // `ok` keeps the first error's text from being overwritten. With a count of 2 the descriptors
  // are 3 and 4.
  for (int i = 0; i < count; ++i) {
    int fd = SD_LISTEN_FDS_START + i;
    std::string name = names != nullptr && names[i] != nullptr ? names[i] : "unknown";
    if (names != nullptr) std::free(names[i]);
    auto endpoint = BoundEndpoint(fd);
    // A stream socket of IPv4 or IPv6 that already listens, as a socket unit's ListenStream= gives.
    if (ok && (sd_is_socket_inet(fd, AF_UNSPEC, SOCK_STREAM, 1, 0) <= 0 || !endpoint)) {
      error = "inherited descriptor " + std::to_string(fd) + " (" + name + ") is not a listening TCP socket";
      ok = false;
    }
    if (ok) Held().push_back({fd, name, *endpoint});
  }
  std::free(names);
  return ok;
}

std::vector<InheritedSocket> ClaimInheritedSockets(const std::string& name) {
  std::vector<InheritedSocket> claimed;
  auto& held = Held();
  for (auto it = held.begin(); it != held.end();) {
    if (it->name == name) {
      claimed.push_back(*it);
      // erase returns the element after the removed one, so only the other branch steps on.
      it = held.erase(it);
    } else {
      ++it;
    }
  }
  return claimed;
}

std::optional<InheritedSocket> ClaimInheritedSocket(const tcp::endpoint& endpoint) {
  auto& held = Held();
  for (auto it = held.begin(); it != held.end(); ++it) {
    if (it->endpoint != endpoint) continue;
    // Copied out first, since the erase makes `it` invalid.
    InheritedSocket claimed = *it;
    held.erase(it);
    return claimed;
  }
  return std::nullopt;
}

std::string UnclaimedInheritedSockets() {
  std::string list;
  for (const auto& socket : Held()) {
    list += (list.empty() ? "" : ", ") + socket.name + " on " + FormatEndpoint(socket.endpoint);
  }
  if (list.empty()) return list;
  return "inherited socket " + list + " serves no listener: name it " + kPublicSocketName + " or " +
         kAdminSocketName + " (FileDescriptorName=), or give its address to --listen or --admin-listen";
}

}  // namespace host

// The server's TLS certificate and key, loaded into an SSL context at
// start-up and again on each reload. A connection keeps the context it was
// accepted with, so a reload never touches a connection already open.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ssl.hpp>

namespace host {

class TlsContexts {
 public:
  TlsContexts(std::string certificate_file, std::string key_file);

  // Loads the certificate chain and the key into a new context for the
  // connections accepted from now on: TLS 1.2 and 1.3 only, no
  // renegotiation. Returns false with `error` set to one line, keeping the
  // context before, when either file cannot be read or they do not match.
  bool Load(std::string& error);

  // The context of a new connection; null before the first Load.
  std::shared_ptr<boost::asio::ssl::context> Current() const;

 private:
  std::string certificate_file_;
  std::string key_file_;
  mutable std::mutex mutex_;
  std::shared_ptr<boost::asio::ssl::context> current_;
};

}  // namespace host

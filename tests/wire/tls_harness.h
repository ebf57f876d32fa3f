// Helpers for the TLS wire tests: throwaway certificates made with the
// openssl tool, and a client that speaks HTTP over TLS with OpenSSL.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/time.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "tests/wire/host_harness.h"

namespace wire_test {

// Writes a self-signed certificate for `name` (also its common name) and its
// key to `folder`/`name`.crt and `folder`/`name`.key.
inline void MakeCertificate(const std::filesystem::path& folder, const std::string& name) {
  std::string base = (folder / name).string();
  std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                        "-subj /CN=" + name + " -addext subjectAltName=DNS:" + name + ",IP:127.0.0.1 -keyout '" +
                        base + ".key' -out '" + base + ".crt' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl req failed for " + name);
}

// Returns the common name of the certificate the peer of `ssl` sent, or
// empty text when it sent none.
inline std::string PeerCommonName(const SSL* ssl) {
  X509* peer = SSL_get1_peer_certificate(ssl);
  if (peer == nullptr) return "";
  char name[256] = "";
  X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name, sizeof name);
  X509_free(peer);
  return name;
}

// A client connection over TLS; connected() is false when the handshake
// failed. `max_version`: the newest protocol it offers (0: any).
class TlsClient : public Client {
 public:
  explicit TlsClient(int port, int max_version = 0, int timeout_ms = 5000) : Client(port, timeout_ms) {
    // OpenSSL writes with plain write(): a server's close must not kill the test.
    signal(SIGPIPE, SIG_IGN);
    context_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(context_, 0);
    SSL_CTX_set_security_level(context_, 0);
    if (max_version) SSL_CTX_set_max_proto_version(context_, max_version);
    ssl_ = SSL_new(context_);
    timeval t{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    SSL_set_fd(ssl_, fd_);
    handshaken_ = connected() && SSL_connect(ssl_) == 1;
    ERR_clear_error();
  }
  ~TlsClient() override {
    SSL_free(ssl_);
    SSL_CTX_free(context_);
  }

  bool handshaken() const { return handshaken_; }
  std::string version() const { return SSL_get_version(ssl_); }
  // The common name of the certificate the server sent.
  std::string PeerName() const { return PeerCommonName(ssl_); }
  // True once the server's close_notify has come.
  bool CloseNotified() const { return (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0; }

 protected:
  ssize_t Transmit(const char* data, size_t n) override {
    return handshaken_ ? SSL_write(ssl_, data, static_cast<int>(n)) : -1;
  }
  ssize_t Receive(char* data, size_t n) override {
    if (!handshaken_) return 0;
    int got = SSL_read(ssl_, data, static_cast<int>(n));
    if (got > 0) return got;
    int error = SSL_get_error(ssl_, got);
    bool timed_out = error == SSL_ERROR_WANT_READ ||
                     (error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK));
    ERR_clear_error();
    return timed_out ? -1 : 0;
  }

 private:
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  bool handshaken_ = false;
};

}  // namespace wire_test

// A TLS client for the hostile-client suite: OpenSSL over memory buffers on
// a raw socket, so that the test decides how each encrypted byte leaves and
// whether it is read. One thread at a time uses a client.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "tests/wire/tls_harness.h"

namespace hostile {

using wire_test::Client;

// A TLS client over a raw socket whose encrypted bytes pass through memory
// buffers: Handshake sends each flight in pieces of a chosen size, Send
// encrypts in records of a chosen size, and RawRead takes encrypted bytes
// off the socket without decrypting them.
class BufferedTlsClient : public Client {
 public:
  // `max_version`: the newest protocol it offers (0: any); `source`: the
  // loopback address it connects from.
  BufferedTlsClient(int port, int max_version = 0, int timeout_ms = 5000, const char* source = nullptr)
      : Client(port, timeout_ms, source) {
    signal(SIGPIPE, SIG_IGN);
    ssl_ = SSL_new(Context(max_version));
    SSL_set_bio(ssl_, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_connect_state(ssl_);
  }
  ~BufferedTlsClient() override { SSL_free(ssl_); }

  // Runs the handshake, sending each flight `piece` bytes at a time with
  // `pause` between pieces and waiting up to kHandshakeWaitMs for each of
  // the server's. Returns true when it ended.
  bool Handshake(size_t piece = SIZE_MAX, std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
    for (;;) {
      int done = SSL_do_handshake(ssl_);
      if (!Flush(piece, pause)) return false;
      if (done == 1) return handshaken_ = true;
      if (SSL_get_error(ssl_, done) != SSL_ERROR_WANT_READ || !FillRaw(std::max(timeout_ms_, kHandshakeWaitMs))) {
        ERR_clear_error();
        return false;
      }
    }
  }

  // Sends the first `n` bytes of the ClientHello and nothing after.
  bool SendHello(size_t n = SIZE_MAX) {
    SSL_do_handshake(ssl_);
    ERR_clear_error();
    std::string hello = Drain();
    return SendRaw(hello.substr(0, n));
  }

  // Plaintext bytes per record that Send makes (at most 16 KiB).
  void set_record_size(size_t n) { record_size_ = n; }

  // Reads up to `n` encrypted bytes into the client's input without
  // decrypting them. Returns the count read before the timeout.
  size_t RawRead(size_t n) {
    size_t got = 0;
    char chunk[4096];
    while (got < n) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, timeout_ms_) <= 0) break;
      ssize_t r = recv(fd_, chunk, std::min(sizeof chunk, n - got), 0);
      if (r <= 0) break;
      BIO_write(SSL_get_rbio(ssl_), chunk, static_cast<int>(r));
      got += static_cast<size_t>(r);
    }
    return got;
  }

  // True when the server closes the socket within the timeout, whatever it
  // sent before.
  bool ClosedRaw() {
    char chunk[4096];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, timeout_ms_) <= 0) return false;
      if (recv(fd_, chunk, sizeof chunk, 0) <= 0) return true;
    }
  }

  // TLS 1.2: asks for a renegotiation and runs it. Returns true when the
  // server went through with it.
  bool Renegotiate() {
    if (SSL_renegotiate(ssl_) != 1) return false;
    bool done = Handshake() && SSL_renegotiate_pending(ssl_) == 0;
    ERR_clear_error();
    return done;
  }

  // TLS 1.3: updates its keys and asks the server to update its own.
  bool RequestKeyUpdate() {
    bool asked = SSL_key_update(ssl_, SSL_KEY_UPDATE_REQUESTED) == 1 && SSL_do_handshake(ssl_) == 1;
    ERR_clear_error();
    return asked && Flush();
  }

  // The common name of the certificate the server sent.
  std::string PeerName() const { return wire_test::PeerCommonName(ssl_); }

 protected:
  ssize_t Transmit(const char* data, size_t n) override {
    if (!handshaken_) return -1;
    size_t done = 0;
    while (done < n) {
      int step = static_cast<int>(std::min(record_size_, n - done));
      if (SSL_write(ssl_, data + done, step) != step) return -1;
      done += static_cast<size_t>(step);
      // The records leave in large writes, however small each is.
      if (BIO_ctrl_pending(SSL_get_wbio(ssl_)) >= 64 * 1024 && !Flush()) return -1;
    }
    return Flush() ? static_cast<ssize_t>(n) : -1;
  }
  ssize_t Receive(char* data, size_t n) override {
    if (!handshaken_) return 0;
    for (;;) {
      int got = SSL_read(ssl_, data, static_cast<int>(n));
      if (got > 0) return got;
      int error = SSL_get_error(ssl_, got);
      ERR_clear_error();
      if (error != SSL_ERROR_WANT_READ) return 0;
      if (!Flush()) return 0;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, timeout_ms_) <= 0) return -1;
      if (!FillRaw(timeout_ms_)) return 0;
    }
  }

 private:
  static constexpr int kHandshakeWaitMs = 5000;

  // One context for each newest version, shared by every client.
  static SSL_CTX* Context(int max_version) {
    static std::mutex mutex;
    static std::map<int, SSL_CTX*> contexts;
    std::lock_guard lock(mutex);
    SSL_CTX*& context = contexts[max_version];
    if (context == nullptr) {
      context = SSL_CTX_new(TLS_client_method());
      SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
      if (max_version) SSL_CTX_set_max_proto_version(context, max_version);
    }
    return context;
  }

  std::string Drain() {
    std::string out;
    char chunk[16384];
    for (int n; (n = BIO_read(SSL_get_wbio(ssl_), chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<size_t>(n));
    return out;
  }

  bool SendRaw(const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
      ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // Sends what OpenSSL has written, `piece` bytes at a time with `pause` between.
  bool Flush(size_t piece = SIZE_MAX, std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
    std::string bytes = Drain();
    for (size_t at = 0; at < bytes.size(); at += piece) {
      if (at > 0) std::this_thread::sleep_for(pause);
      if (!SendRaw(bytes.substr(at, piece))) return false;
    }
    return true;
  }

  // Reads what the socket has, waiting up to `wait_ms`, into OpenSSL's input.
  bool FillRaw(int wait_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) return false;
    char chunk[16384];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    BIO_write(SSL_get_rbio(ssl_), chunk, static_cast<int>(n));
    return true;
  }

  SSL* ssl_ = nullptr;
  bool handshaken_ = false;
  size_t record_size_ = 16384;
};

}  // namespace hostile

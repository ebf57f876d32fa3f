/*
 * Builds a server-side SSL context completely in a local variable, then publishes it by swapping
 * one shared pointer under a mutex. Load can therefore run while other threads call Current, and a
 * failed Load returns before the swap.
 */
#include "host/server/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "host/common/failure_report.h"

namespace host {

namespace ssl = boost::asio::ssl;

TlsContexts::TlsContexts(std::string certificate_file, std::string key_file)
    : certificate_file_(std::move(certificate_file)), key_file_(std::move(key_file)) {}

bool TlsContexts::Load(std::string& error) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  try {
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                         ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    SSL_CTX* native = context->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    // The kernel's TLS sends where the kernel and the cipher allow it; the
    // library falls back to its own where they do not.
    SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_ENABLE_KTLS);
    // An idle connection gives its record buffers back.
    SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
    context->use_certificate_chain_file(certificate_file_);
    context->use_private_key_file(key_file_, ssl::context::pem);
    // This native call reports by return value and does not throw, so the catch below would not
    // see its failure.
    if (SSL_CTX_check_private_key(native) != 1) {
      // OpenSSL's error queue belongs to the thread; entries left in it could be mistaken for the
      // failure of a later TLS call here.
      ERR_clear_error();
      error = "TLS key " + key_file_ + " does not match certificate " + certificate_file_;
      return false;
    }
  } catch (const boost::system::system_error& e) {
    ERR_clear_error();
    error = CannotText("load TLS certificate", certificate_file_ + " with key " + key_file_, e.code().message());
    return false;
  }
  // Locked only for the swap: Current never waits while files are read and parsed.
  std::lock_guard lock(mutex_);
  current_ = std::move(context);
  return true;
}

std::shared_ptr<ssl::context> TlsContexts::Current() const {
  // The copy takes its own reference under the lock, so a concurrent Load cannot free the context
  // first.
  std::lock_guard lock(mutex_);
  return current_;
}

}  // namespace host

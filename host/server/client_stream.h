// A client's byte stream: plain TCP, or TLS over it. The connection's
// coroutines read and write through it alike; deadlines and the socket are
// those of the TCP stream beneath either way. Used on the connection's I/O
// thread only.
//
// Over TLS the library reads and writes the socket itself (a socket BIO), so
// a write of many records costs one call into it and one system call per
// record, with no copy between; where the kernel and the cipher allow it,
// the library hands the sending to the kernel's TLS (tls_kernel_send()).
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>

#include "host/server/drained_read.h"

namespace host {

class ClientStream {
 public:
  using tcp = boost::asio::ip::tcp;
  using error_code = boost::system::error_code;
  using executor_type = boost::beast::tcp_stream::executor_type;

  // `tls`: the context of a TLS connection, null for plain TCP.
  ClientStream(tcp::socket socket, std::shared_ptr<boost::asio::ssl::context> tls)
      : context_(std::move(tls)), tcp_(std::move(socket)), wait_timer_(tcp_.get_executor()) {
    if (!context_) return;
    ssl_.reset(SSL_new(context_->native_handle()));
    if (!ssl_) throw boost::system::system_error(TlsError(), "SSL_new");
    error_code ignored;
    tcp_.socket().non_blocking(true, ignored);
    SSL_set_fd(ssl_.get(), static_cast<int>(tcp_.socket().native_handle()));
    SSL_set_mode(ssl_.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_accept_state(ssl_.get());
  }

  bool tls() const { return ssl_ != nullptr; }
  // True when a TLS stream holds received bytes not read yet, which a wait
  // for the socket would not see. The library reads the socket a record at a
  // time, so only what it has decrypted and not handed out counts.
  bool has_buffered_input() const { return ssl_ && SSL_pending(ssl_.get()) > 0; }
  // True once the kernel encrypts what the connection sends.
  bool tls_kernel_send() const { return ssl_ && BIO_get_ktls_send(SSL_get_wbio(ssl_.get())); }
  boost::beast::tcp_stream& tcp_stream() { return tcp_; }
  tcp::socket& socket() { return tcp_.socket(); }
  executor_type get_executor() { return tcp_.get_executor(); }
  template <class TimePoint>
  void expires_at(TimePoint when) {
    tcp_.expires_at(when);
    expiry_ = when;
  }

  // Over plain TCP a read that finds the socket drained waits for the next
  // readiness event before it calls recv again (drained_read.h).
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    if (!ssl_) return AsyncPlainRead(buffers, std::forward<Token>(token));
    auto buffer = *boost::asio::buffer_sequence_begin(buffers);
    return AsyncTls(
        [this, buffer](size_t& n) {
          return buffer.size() == 0 ? 1 : SSL_read_ex(ssl_.get(), buffer.data(), buffer.size(), &n);
        },
        std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    if (!ssl_) return tcp_.async_write_some(buffers, std::forward<Token>(token));
    // The first non-empty buffer, whole: its records go out in one call.
    boost::asio::const_buffer buffer;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
         ++it) {
      buffer = *it;
      if (buffer.size() > 0) break;
    }
    return AsyncTls(
        [this, buffer](size_t& n) {
          return buffer.size() == 0 ? 1 : SSL_write_ex(ssl_.get(), buffer.data(), buffer.size(), &n);
        },
        std::forward<Token>(token));
  }

  // The server's side of the TLS handshake, and of its close (close_notify,
  // then the client's). Only for a TLS stream.
  template <class Token>
  auto async_handshake(Token&& token) {
    return AsyncTls([this](size_t&) { return SSL_do_handshake(ssl_.get()); }, std::forward<Token>(token));
  }
  template <class Token>
  auto async_shutdown(Token&& token) {
    return AsyncTls(
        [this](size_t&) {
          // 0: our close_notify is out; the second call waits for the client's.
          int result = SSL_shutdown(ssl_.get());
          return result == 0 ? SSL_shutdown(ssl_.get()) : result;
        },
        std::forward<Token>(token));
  }

 private:
  // A plain read within the deadline set last: a drained read of the first
  // buffer, cancelled when the deadline passes (timeout).
  template <class Buffers, class Token>
  auto AsyncPlainRead(const Buffers& buffers, Token&& token) {
    boost::asio::mutable_buffer buffer = *boost::asio::buffer_sequence_begin(buffers);
    return boost::asio::async_compose<Token, void(error_code, size_t)>(
        [this, buffer, started = false](auto& self, error_code ec = {}, size_t n = 0) mutable {
          if (!started) {
            started = true;
            if (buffer.size() == 0) {
              boost::asio::post(tcp_.get_executor(), boost::beast::bind_front_handler(std::move(self), ec, n));
              return;
            }
            timed_out_ = false;
            StartWaitTimer();
            AsyncReadDrained(socket(), buffer, std::move(self));
            return;
          }
          ++wait_generation_;
          wait_timer_.cancel();
          if (timed_out_ && ec == boost::asio::error::operation_aborted) ec = boost::beast::error::timeout;
          self.complete(ec, n);
        },
        token, tcp_.get_executor());
  }

  struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };

  // The library's error as an error code of the kinds Asio's TLS stream
  // gives: the end after close_notify, a close without it, the library's own
  // error, or a system error it does not name.
  static error_code TlsError(int kind = SSL_ERROR_SSL) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (kind == SSL_ERROR_ZERO_RETURN) return boost::asio::error::eof;
    if (kind == SSL_ERROR_SYSCALL && code == 0) return boost::asio::ssl::error::unspecified_system_error;
    if (kind == SSL_ERROR_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      return boost::asio::ssl::error::stream_truncated;
    }
    return error_code(static_cast<int>(code), boost::asio::error::get_ssl_category());
  }

  // Runs `call` (a library call returning 1 on success, setting the bytes it
  // moved) until it succeeds or fails; while it wants the socket readable or
  // writable, waits for that within the deadline set last. An outcome found
  // before any wait is handed over through the executor, never from inside
  // the initiating call: a reader taking one record after another that the
  // library already holds would otherwise nest a frame for each.
  template <class Call, class Token>
  auto AsyncTls(Call call, Token&& token) {
    return boost::asio::async_compose<Token, void(error_code, size_t)>(
        [this, call, waiting = false, started = false, posted = false, outcome = error_code(),
         moved = size_t{0}](auto& self, error_code ec = {}) mutable {
          if (posted) {
            self.complete(outcome, moved);
            return;
          }
          const bool first = !started;
          started = true;
          auto finish = [&](error_code result_ec, size_t n) {
            if (!first) {
              self.complete(result_ec, n);
              return;
            }
            posted = true;
            outcome = result_ec;
            moved = n;
            boost::asio::post(tcp_.get_executor(), std::move(self));
          };
          if (waiting) {
            waiting = false;
            ++wait_generation_;
            wait_timer_.cancel();
            if (timed_out_) ec = boost::beast::error::timeout;
            if (ec) {
              finish(ec, 0);
              return;
            }
          }
          ERR_clear_error();
          size_t n = 0;
          int result = call(n);
          int kind = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), result);
          if (kind == SSL_ERROR_NONE) {
            finish({}, n);
            return;
          }
          if (kind != SSL_ERROR_WANT_READ && kind != SSL_ERROR_WANT_WRITE) {
            finish(TlsError(kind), 0);
            return;
          }
          waiting = true;
          timed_out_ = false;
          StartWaitTimer();
          socket().async_wait(kind == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write,
                              std::move(self));
        },
        token, tcp_.get_executor());
  }

  // Cancels the socket's wait once the deadline passes.
  void StartWaitTimer() {
    if (expiry_ == std::chrono::steady_clock::time_point::max()) return;
    wait_timer_.expires_at(expiry_);
    wait_timer_.async_wait([this, generation = wait_generation_](error_code ec) {
      if (ec || generation != wait_generation_) return;
      timed_out_ = true;
      error_code ignored;
      socket().cancel(ignored);
    });
  }

  std::shared_ptr<boost::asio::ssl::context> context_;  // kept while the connection uses it
  boost::beast::tcp_stream tcp_;
  std::unique_ptr<SSL, SslFree> ssl_;
  std::chrono::steady_clock::time_point expiry_ = std::chrono::steady_clock::time_point::max();
  boost::asio::steady_timer wait_timer_;
  uint64_t wait_generation_ = 0;
  bool timed_out_ = false;
};

}  // namespace host

// A client's byte stream: plain TCP, or TLS over it. The connection's
// coroutines read and write through it alike; deadlines and the socket are
// those of the TCP stream beneath either way.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>

namespace host {

class ClientStream {
 public:
  using tcp = boost::asio::ip::tcp;
  using error_code = boost::system::error_code;
  using executor_type = boost::beast::tcp_stream::executor_type;

  // `tls`: the context of a TLS connection, null for plain TCP.
  ClientStream(tcp::socket socket, std::shared_ptr<boost::asio::ssl::context> tls) : context_(std::move(tls)) {
    if (context_) {
      tls_.emplace(boost::beast::tcp_stream(std::move(socket)), *context_);
    } else {
      plain_.emplace(std::move(socket));
    }
  }

  bool tls() const { return tls_.has_value(); }
  // True when a TLS stream holds received bytes not read yet, which a wait
  // for the socket would not see.
  bool has_buffered_input() {
    if (!tls_) return false;
    SSL* ssl = tls_->native_handle();
    return SSL_pending(ssl) > 0 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0;
  }
  boost::beast::tcp_stream& tcp_stream() { return tls_ ? tls_->next_layer() : *plain_; }
  tcp::socket& socket() { return tcp_stream().socket(); }
  executor_type get_executor() { return tcp_stream().get_executor(); }
  template <class TimePoint>
  void expires_at(TimePoint when) {
    tcp_stream().expires_at(when);
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto handler, const Buffers& b) {
          if (tls_) {
            tls_->async_read_some(b, std::move(handler));
          } else {
            plain_->async_read_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto handler, const Buffers& b) {
          if (tls_) {
            tls_->async_write_some(b, std::move(handler));
          } else {
            plain_->async_write_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

  // The server's side of the TLS handshake, and of its close (close_notify,
  // then the client's). Only for a TLS stream.
  template <class Token>
  auto async_handshake(Token&& token) {
    return tls_->async_handshake(boost::asio::ssl::stream_base::server, std::forward<Token>(token));
  }
  template <class Token>
  auto async_shutdown(Token&& token) {
    return tls_->async_shutdown(std::forward<Token>(token));
  }

 private:
  std::shared_ptr<boost::asio::ssl::context> context_;  // kept while the stream uses it
  std::optional<boost::beast::tcp_stream> plain_;
  std::optional<boost::asio::ssl::stream<boost::beast::tcp_stream>> tls_;
};

}  // namespace host

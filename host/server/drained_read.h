// A read from a plain TCP socket that waits for readiness the way an
// edge-triggered server does: once a read returns less than it asked for, the
// socket is drained, and the next read waits for the next readiness event
// instead of calling recv only to find nothing. Used on the socket's I/O
// thread, by ClientStream alone.
//
// Asio's epoll reactor already keeps, for each socket, whether a read is
// worth trying before it waits: every readiness event sets that mark, and a
// read that reports the socket exhausted clears it, as its own reads do only
// when the stream ends. This read is Asio's own receive but for one thing: a
// short read reports the socket exhausted too. The reactor clears the mark
// in the same call that read the socket, so a byte that arrives after it is
// announced by an event of its own, which sets the mark again.
#pragma once

#include <cstddef>
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/detail/reactive_socket_service.hpp>
#include <boost/asio/detail/reactor_op.hpp>

#if !defined(BOOST_ASIO_HAS_EPOLL) || defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) || BOOST_ASIO_VERSION != 102600
#error "drained_read.h is written for the epoll reactor of Asio 1.26 (Boost 1.81)"
#endif

namespace host {
namespace drained_read {

namespace detail = boost::asio::detail;
using boost::system::error_code;
using tcp = boost::asio::ip::tcp;

// The socket's implementation, which its class keeps to itself and its
// subclasses: a pointer to the member, formed in a subclass, reaches it.
struct SocketAccess : tcp::socket {
  static auto Member() { return &SocketAccess::impl_; }
};

template <class Handler, class IoExecutor>
class ReceiveOp : public detail::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(ReceiveOp);

  ReceiveOp(const error_code& success_ec, detail::socket_type socket, boost::asio::mutable_buffer buffer,
            Handler& handler, const IoExecutor& io_ex)
      : detail::reactor_op(success_ec, &ReceiveOp::Perform, &ReceiveOp::Complete),
        socket_(socket),
        buffer_(buffer),
        handler_(std::move(handler)),
        work_(handler_, io_ex) {}

  static status Perform(detail::reactor_op* base) {
    auto* o = static_cast<ReceiveOp*>(base);
    if (!detail::socket_ops::non_blocking_recv1(o->socket_, o->buffer_.data(), o->buffer_.size(), 0, true, o->ec_,
                                                o->bytes_transferred_)) {
      return not_done;
    }
    // Less than asked for, the end or an error: nothing more is waiting.
    return o->ec_ || o->bytes_transferred_ < o->buffer_.size() ? done_and_exhausted : done;
  }

  static void Complete(void* owner, detail::operation* base, const error_code&, std::size_t) {
    auto* o = static_cast<ReceiveOp*>(base);
    ptr p = {detail::addressof(o->handler_), o, o};
    detail::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    // The handler is moved out before the operation's memory goes back.
    detail::binder2<Handler, error_code, std::size_t> handler(o->handler_, o->ec_, o->bytes_transferred_);
    p.h = detail::addressof(handler.handler_);
    p.reset();
    if (owner) {
      detail::fenced_block b(detail::fenced_block::half);
      w.complete(handler, handler.handler_);
    }
  }

 private:
  detail::socket_type socket_;
  boost::asio::mutable_buffer buffer_;
  Handler handler_;
  detail::handler_work<Handler, IoExecutor> work_;
};

}  // namespace drained_read

// Reads into `buffer` (not empty) from `socket` (made non-blocking if it
// is not): at once when the last read did not drain it or an event
// came since, else once the next readiness event comes. Completes with the
// bytes read, or eof, or the error; cancel() and close() end it with
// operation_aborted, as any read of the socket. No per-operation
// cancellation.
template <class Token>
auto AsyncReadDrained(boost::asio::ip::tcp::socket& socket, boost::asio::mutable_buffer buffer, Token&& token) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
      [&socket, buffer](auto handler) {
        namespace d = drained_read;
        using Handler = decltype(handler);
        using IoExecutor = boost::asio::ip::tcp::socket::executor_type;
        using Op = d::ReceiveOp<Handler, IoExecutor>;
        auto& object = socket.*d::SocketAccess::Member();
        auto& impl = object.get_implementation();
        auto& reactor = boost::asio::use_service<d::detail::reactor>(
            boost::asio::query(socket.get_executor(), boost::asio::execution::context));
        bool is_continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
        typename Op::ptr p = {d::detail::addressof(handler), Op::ptr::allocate(handler), 0};
        p.p = new (p.v) Op(boost::system::error_code(), impl.socket_, buffer, handler, socket.get_executor());
        if ((impl.state_ & d::detail::socket_ops::non_blocking) != 0 ||
            d::detail::socket_ops::set_internal_non_blocking(impl.socket_, impl.state_, true, p.p->ec_)) {
          reactor.start_op(d::detail::reactor::read_op, impl.socket_, impl.reactor_data_, p.p, is_continuation,
                           true);
        } else {
          reactor.post_immediate_completion(p.p, is_continuation);
        }
        p.v = p.p = 0;
      },
      token);
}

}  // namespace host

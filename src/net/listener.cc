/*
 * Opens TCP listeners and accepts from them. open_listener runs open, close-on-exec, SO_REUSEADDR,
 * bind and listen, stopping at the first error; open_first_listener tries endpoints in order.
 * accept loops on async_accept and sorts each failure three ways: cancellation and a closed
 * listener are thrown, errors that pass are logged and retried after retry.pause, and all others
 * are returned as an Error. Sockets it returns are close-on-exec.
 */
#include "net/listener.h"

#include <fcntl.h>

#include <cerrno>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "logging/log.h"

namespace pelmora::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Children of the gateway (the broker, restart commands) must not inherit
// listeners or connections.
void set_cloexec(int fd) {
  // A failed F_GETFD leaves the descriptor as it is; the other descriptor flags are kept.
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void throw_if_aborted(const boost::system::error_code& ec) {
  // Thrown rather than returned, so a stop ends the caller's accept loop instead of reporting an
  // error.
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

}  // namespace

Error error_value(const boost::system::error_code& ec) {
  // Other categories, such as asio's own errors, carry only their message.
  if (ec.category() == boost::system::system_category()) return Error::from_errno(ec.value());
  return Error(ec.message());
}

Result<tcp::acceptor> open_listener(const asio::any_io_executor& executor, const tcp::endpoint& endpoint) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  // Each later step runs only while ec is clear, so the first failure is the one returned.
  if (!ec) {
    // Marked as soon as the descriptor exists, before bind or listen.
    set_cloexec(acceptor.native_handle());
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  }
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return error_value(ec);
  return acceptor;
}

Result<tcp::acceptor> open_first_listener(const asio::any_io_executor& executor,
                                          const std::vector<tcp::endpoint>& endpoints) {
  // With at least one endpoint, a loop that does not return has always set last.
  if (endpoints.empty()) return Error("could not resolve to any address");
  std::optional<Error> last;
  for (const auto& endpoint : endpoints) {
    auto opened = open_listener(executor, endpoint);
    if (opened.ok()) return opened;
    last = std::move(opened).error();
  }
  // Earlier endpoints' errors are dropped.
  return std::move(*last);
}

bool is_transient_accept_error(const boost::system::error_code& ec) {
  // Non-system errors are never retried.
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPERM:
    // accept(2): Linux passes errors already pending on the new connection
    // on to the caller; they concern that peer only.
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

template <class Executor>
asio::awaitable<Result<asio::basic_stream_socket<tcp, Executor>>> accept(tcp::acceptor& acceptor,
                                                                         std::type_identity_t<Executor> socket_executor,
                                                                         AcceptRetry retry) {
  // One socket object serves every attempt; a failed accept leaves it unopened for the next.
  asio::basic_stream_socket<tcp, Executor> socket(std::move(socket_executor));
  for (;;) {
    // Closed while pausing: that is the end, not a failure to report.
    if (!acceptor.is_open()) throw_if_aborted(asio::error::operation_aborted);
    auto [ec] = co_await acceptor.async_accept(socket, asio::as_tuple(asio::use_awaitable));
    if (!ec) break;
    throw_if_aborted(ec);
    if (!is_transient_accept_error(ec)) co_return error_value(ec);
    PLOG_WARN(retry.log_target, retry.message, logging::field("error", ec.message()));
    // A new timer on the coroutine's own executor for each retry.
    asio::steady_timer pause(co_await asio::this_coro::executor, retry.pause);
    auto [wait_ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    // Cancelling the coroutine during the pause also ends it by throwing.
    throw_if_aborted(wait_ec);
  }
  set_cloexec(socket.native_handle());
  co_return socket;
}

// The only two instantiations: sockets on a type-erased executor and on an io_context's own
// executor.
template asio::awaitable<Result<tcp::socket>> accept<asio::any_io_executor>(tcp::acceptor&, asio::any_io_executor,
                                                                           AcceptRetry);
template asio::awaitable<Result<asio::basic_stream_socket<tcp, asio::io_context::executor_type>>>
accept<asio::io_context::executor_type>(tcp::acceptor&, asio::io_context::executor_type, AcceptRetry);

}  // namespace pelmora::net

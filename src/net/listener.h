// Listening sockets for every service: opening one, and accepting from it
// under a single retry policy. Errors that pass (descriptors or memory
// running out, a connection aborted or refused by a firewall, a peer's
// network error handed on by accept) are logged and retried after a pause,
// so a flood of connections never ends a listener; any other error is
// returned to the caller, whose loop then ends.
#pragma once

#include <chrono>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "common/error.h"

namespace pelmora::net {

// "<strerror> (os error N)" for a system error, the code's message otherwise.
Error error_value(const boost::system::error_code& ec);

// A listener on `endpoint`: close-on-exec, SO_REUSEADDR, listening with the
// system's backlog. Fails with the bare system error; callers name the
// address.
Result<boost::asio::ip::tcp::acceptor> open_listener(const boost::asio::any_io_executor& executor,
                                                     const boost::asio::ip::tcp::endpoint& endpoint);

// The first of `endpoints` that opens, tried in order (a name may resolve
// to several addresses). When none opens, the last one's error; with none
// to try, "could not resolve to any address".
Result<boost::asio::ip::tcp::acceptor> open_first_listener(const boost::asio::any_io_executor& executor,
                                                           const std::vector<boost::asio::ip::tcp::endpoint>& endpoints);

struct AcceptRetry {
  // Target and message of the WARN line logged for each error retried; the
  // line carries the field `error`.
  std::string_view log_target;
  std::string_view message;
  std::chrono::milliseconds pause{100};
};

// Whether accept may succeed again later: EMFILE, ENFILE, ENOBUFS, ENOMEM,
// ECONNABORTED, EPERM, and the network errors of the peer that Linux
// reports through accept (ENETDOWN, EPROTO, ENOPROTOOPT, EHOSTDOWN, ENONET,
// EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH).
bool is_transient_accept_error(const boost::system::error_code& ec);

// The next connection, on a socket of `socket_executor` (type-erased
// unless an io_context's own executor type is asked for), close-on-exec.
// Transient errors are logged and retried after the pause; any other error
// is returned around the system error. A closed listener or a cancelled
// coroutine (also during the pause) throws operation_aborted as
// boost::system::system_error.
template <class Executor = boost::asio::any_io_executor>
boost::asio::awaitable<Result<boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>>> accept(
    boost::asio::ip::tcp::acceptor& acceptor, std::type_identity_t<Executor> socket_executor, AcceptRetry retry);

}  // namespace pelmora::net

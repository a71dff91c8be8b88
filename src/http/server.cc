/*
 * Binds the HTTP listener, wrapping a bind failure with its address, and runs the accept loop.
 * Each accepted socket gets its own detached session coroutine on the acceptor's io_context,
 * sharing the router, the options and the drain.
 */
#include "http/server.h"

#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "http/address.h"
#include "http/router.h"
#include "http/session.h"
#include "net/listener.h"

namespace pelmora::http {

namespace {

constexpr std::string_view kLogTarget = "pelmora_server::http::server";

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

}  // namespace

Result<tcp::acceptor> bind_listener(const asio::any_io_executor& executor, const tcp::endpoint& endpoint) {
  auto acceptor = net::open_listener(executor, endpoint);
  if (!acceptor) {
    return std::move(acceptor).error().context("failed to bind http listener on " + format_socket_address(endpoint));
  }
  return acceptor;
}

asio::awaitable<Status> serve(tcp::acceptor& acceptor, std::shared_ptr<const Router> router, ServeOptions options,
                              std::shared_ptr<Drain> drain) {
  // Sockets are typed on the io_context's own executor, so an acceptor holding any other executor
  // type yields null here and fails.
  const Executor* executor = acceptor.get_executor().target<Executor>();
  if (executor == nullptr) co_return Error("http listener is not on an io_context's own executor");
  const net::AcceptRetry retry{kLogTarget, "http accept failed; retrying", options.accept_retry_delay};
  for (;;) {
    auto socket = co_await net::accept<Executor>(acceptor, *executor, retry);
    if (!socket) co_return std::move(socket).error().context("http accept failed");
    // Detached is enough because run_session catches everything itself; each session holds its own
    // reference to the router.
    asio::co_spawn(*executor, run_session(std::move(socket).value(), router, options, drain), asio::detached);
  }
}

}  // namespace pelmora::http

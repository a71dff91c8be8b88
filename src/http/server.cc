#include "http/server.h"

#include <fcntl.h>

#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/address.h"
#include "http/router.h"
#include "http/session.h"
#include "logging/log.h"

namespace pelmora::http {

namespace {

constexpr std::string_view kLogTarget = "pelmora_server::http::server";

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Error system_error_value(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return Error::from_errno(ec.value());
  return Error(ec.message());
}

void set_cloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace

Result<tcp::acceptor> bind_listener(const asio::any_io_executor& executor, const tcp::endpoint& endpoint) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    set_cloexec(acceptor.native_handle());
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  }
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return system_error_value(ec).context("failed to bind http listener on " + format_socket_address(endpoint));
  return acceptor;
}

bool is_transient_accept_error(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
      return true;
    default:
      return false;
  }
}

asio::awaitable<Status> serve(tcp::acceptor& acceptor, std::shared_ptr<const Router> router, ServeOptions options,
                              std::shared_ptr<Drain> drain) {
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    tcp::socket socket(asio::make_strand(acceptor.get_executor()));
    auto [ec] = co_await acceptor.async_accept(socket, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec && is_transient_accept_error(ec)) {
      PLOG_WARN(kLogTarget, "http accept failed; retrying", logging::field("error", ec.message()));
      pause.expires_after(options.accept_retry_delay);
      auto [wait_ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      if (wait_ec == asio::error::operation_aborted) throw boost::system::system_error(wait_ec);
      continue;
    }
    if (ec) co_return system_error_value(ec).context("http accept failed");
    set_cloexec(socket.native_handle());
    auto executor = socket.get_executor();
    asio::co_spawn(executor, run_session(std::move(socket), router, options, drain), asio::detached);
  }
}

}  // namespace pelmora::http

#include "runtime/server/start.h"

#include <csignal>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pelmora::runtime {

// For now the gateway only waits for SIGTERM or SIGINT; the handlers are
// installed here, when the wait begins.
boost::asio::awaitable<Status> start_services(Args, config::AppConfig) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::signal_set signals(ex, SIGTERM, SIGINT);
  auto [ec, sig] = co_await signals.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)sig;
  if (ec) co_return Error("wait for shutdown signal: " + ec.message());
  co_return Status{};
}

}  // namespace pelmora::runtime

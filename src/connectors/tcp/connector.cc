/*
 * Binds the controller listener and serves it. bind_listener turns a host and port into endpoints:
 * an IP literal is used as it is, and any other name is resolved. It then opens the first endpoint
 * that works. serve_with_listener runs the accept loop and a periodic sweep over one shared
 * SessionStore. Each accepted socket gets no-delay and peer timeouts, then becomes a Session run
 * in a detached coroutine, so connections outlive the loop. What the connector returns is the
 * accept loop's status.
 */
#include "connectors/tcp/connector.h"

#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/host.h"
#include "connectors/tcp/endpoint_text.h"
#include "connectors/tcp/log_target.h"
#include "connectors/tcp/session.h"
#include "logging/log.h"
#include "net/listener.h"
#include "net/peer_timeouts.h"

namespace pelmora::connectors::tcp {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

asio::awaitable<Status> accept_connections(TcpConnector connector, tcp::acceptor listener,
                                           std::shared_ptr<SessionStore> store, std::string addr) {
  // net::accept does the retrying itself; `retry` only supplies the log target and message for the
  // transient failures it swallows.
  const net::AcceptRetry retry{kLogTarget, "tcp accept failed; retrying"};
  for (;;) {
    auto socket = co_await net::accept(listener, listener.get_executor(), retry);
    // Any error that net::accept returns ends the loop, with the bound address added as context.
    if (!socket.ok()) co_return std::move(socket).error().context("tcp accept loop failed on " + addr);
    // Replies are small lines written one by one: without this, Nagle's
    // algorithm and the peer's delayed acknowledgement stall each one.
    boost::system::error_code ignored;
    // A failure here is ignored: the connection is still served, just without no-delay.
    socket->set_option(tcp::no_delay(true), ignored);
    // The result is discarded, so a socket whose timeouts could not be set is still served.
    std::ignore = net::set_peer_timeouts(socket->native_handle(), net::controller_peer_timeouts());
    auto session = std::make_shared<Session>(std::move(socket).value(), connector, store);
    // The lambda holds the shared_ptr until run() starts and takes its own reference. Being
    // detached, the session's end never reaches this loop.
    asio::co_spawn(listener.get_executor(), [session] { return session->run(); }, asio::detached);
  }
}

// Sweeps the store once per kSessionSweepInterval, the first time one interval after start. It
// never ends by itself, only by cancellation.
asio::awaitable<void> sweep_sessions(std::shared_ptr<SessionStore> store) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kSessionSweepInterval);
    co_await timer.async_wait(asio::use_awaitable);
    store->sweep(Clock::now());
  }
}

}  // namespace

asio::awaitable<Result<tcp::acceptor>> TcpConnector::bind_listener(std::string host, uint16_t port) {
  const std::string failed = "failed to bind tcp connector on " + host + ":" + std::to_string(port);
  auto executor = co_await asio::this_coro::executor;
  std::vector<tcp::endpoint> endpoints;
  if (auto address = host::ip_literal(host, host::Brackets::kOnePair)) {
    endpoints.emplace_back(*address, port);
  } else {
    // The resolver runs getaddrinfo on a thread of its own, never on the I/O thread.
    tcp::resolver resolver(executor);
    auto [ec, results] =
        co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
    // A resolution failure returns the resolver's message inside the "failed to bind" context; no
    // listener is opened.
    if (ec) co_return Error(ec.message()).context(failed);
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  // Endpoints are tried in order. A name resolving to several addresses succeeds on the first that
  // binds.
  auto listener = net::open_first_listener(executor, endpoints);
  if (!listener.ok()) co_return std::move(listener).error().context(failed);
  co_return std::move(listener).value();
}

// Each call gets a fresh, empty store, so sessions from another serve call can never be resumed
// here.
asio::awaitable<Status> TcpConnector::serve_with_listener(TcpConnector connector, tcp::acceptor listener) {
  co_return co_await serve_with_listener(std::move(connector), std::move(listener), std::make_shared<SessionStore>());
}

asio::awaitable<Status> TcpConnector::serve_with_listener(TcpConnector connector, tcp::acceptor listener,
                                                          std::shared_ptr<SessionStore> store) {
  boost::system::error_code ec;
  // The address is read back from the socket so the log shows what was really bound: with port 0
  // it shows the port the OS picked.
  tcp::endpoint local = listener.local_endpoint(ec);
  if (ec) co_return net::error_value(ec).context("resolve bound tcp connector address");
  std::string addr = endpoint_text(local);
  PLOG_INFO(kLogTarget, "tcp listening", logging::field("addr", addr));
  // With ||, whichever side finishes first cancels the other. Only the accept loop can finish, so
  // index 0 carries its status.
  auto ended = co_await (accept_connections(std::move(connector), std::move(listener), store, std::move(addr)) ||
                         sweep_sessions(store));
  co_return std::get<0>(std::move(ended));  // the sweep only ends when cancelled
}

}  // namespace pelmora::connectors::tcp

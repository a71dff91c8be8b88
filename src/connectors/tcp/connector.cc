#include "connectors/tcp/connector.h"

#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "connectors/tcp/connection.h"
#include "connectors/tcp/log_target.h"
#include "connectors/tcp/session_store.h"
#include "logging/log.h"
#include "net/listener.h"

namespace pelmora::connectors::tcp {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The io_context behind an executor that may itself be a strand, so that
// each connection gets a strand of its own rather than one nested in the
// caller's.
asio::any_io_executor base_executor(const asio::any_io_executor& executor) {
  using IoExecutor = asio::io_context::executor_type;
  if (const auto* s = executor.target<asio::strand<IoExecutor>>()) return s->get_inner_executor();
  if (const auto* s = executor.target<asio::strand<asio::any_io_executor>>()) {
    return base_executor(s->get_inner_executor());
  }
  return executor;
}

std::string format_endpoint(const tcp::endpoint& ep) {
  const auto addr = ep.address();
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    v6.scope_id(0);
    return "[" + v6.to_string() + "]:" + std::to_string(ep.port());
  }
  return addr.to_string() + ":" + std::to_string(ep.port());
}

// An IP literal host (IPv6 optionally in brackets), or none.
std::optional<asio::ip::address> literal_address(std::string_view host) {
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(h, ec);
  if (ec) return std::nullopt;
  return addr;
}

asio::awaitable<Result<std::vector<tcp::endpoint>>> resolve(const asio::any_io_executor& executor,
                                                            const std::string& host, uint16_t port) {
  std::vector<tcp::endpoint> endpoints;
  if (auto addr = literal_address(host)) {
    endpoints.emplace_back(*addr, port);
    co_return endpoints;
  }
  // The resolver runs getaddrinfo on a private thread, never on the I/O threads.
  tcp::resolver resolver(executor);
  auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error(ec.message());
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  co_return endpoints;
}

asio::awaitable<void> run_connection(tcp::socket socket, TcpConnector connector, std::shared_ptr<SessionStore> store) {
  boost::system::error_code peer_ec;
  const tcp::endpoint peer_ep = socket.remote_endpoint(peer_ec);
  const std::string peer = peer_ec ? std::string("unknown") : format_endpoint(peer_ep);
  PLOG_INFO(kLogTarget, "tcp client connected", logging::field("peer", peer));
  Status st;
  try {
    st = co_await handle_connection(std::move(socket), std::move(connector), std::move(store));
  } catch (const std::exception& e) {
    st = Error(e.what());
  } catch (...) {
    st = Error("unknown exception");
  }
  if (!st.ok()) PLOG_WARN(kLogTarget, "tcp client error", logging::field("error", st.error().message()));
  PLOG_INFO(kLogTarget, "tcp client disconnected", logging::field("peer", peer));
}

}  // namespace

asio::awaitable<Result<tcp::acceptor>> TcpConnector::bind_listener(const std::string& host, uint16_t port) {
  const std::string addr_text = host + ":" + std::to_string(port);
  auto executor = base_executor(co_await asio::this_coro::executor);
  auto endpoints = co_await resolve(executor, host, port);
  if (!endpoints.ok()) co_return std::move(endpoints).error().context("failed to bind tcp connector on " + addr_text);
  if (endpoints->empty()) {
    co_return Error("could not resolve to any address").context("failed to bind tcp connector on " + addr_text);
  }
  std::optional<Error> last;
  for (const auto& ep : *endpoints) {
    auto bound = net::open_listener(executor, ep);
    if (bound.ok()) co_return std::move(bound).value();
    last = std::move(bound).error();
  }
  co_return std::move(*last).context("failed to bind tcp connector on " + addr_text);
}

asio::awaitable<Status> TcpConnector::serve_with_listener(TcpConnector connector, tcp::acceptor listener) {
  co_return co_await serve_with_listener(std::move(connector), std::move(listener),
                                         std::make_shared<SessionStore>(std::in_place));
}

asio::awaitable<Status> TcpConnector::serve_with_listener(TcpConnector connector, tcp::acceptor listener,
                                                          std::shared_ptr<SessionStore> store) {
  boost::system::error_code ec;
  tcp::endpoint local = listener.local_endpoint(ec);
  if (ec) co_return net::error_value(ec).context("resolve bound tcp connector address");
  const std::string addr = format_endpoint(local);
  PLOG_INFO(kLogTarget, "tcp listening", logging::field("addr", addr));

  auto executor = base_executor(listener.get_executor());
  spawn_session_gc(executor, store);

  const net::AcceptRetry retry{kLogTarget, "tcp accept failed; retrying"};
  for (;;) {
    auto socket = co_await net::accept(listener, asio::make_strand(executor), retry);
    if (!socket) co_return std::move(socket).error().context("tcp accept loop failed on " + addr);
    // Replies are small lines written one by one: without this, Nagle's
    // algorithm and the peer's delayed acknowledgement stall each one.
    boost::system::error_code nodelay_ec;
    socket->set_option(tcp::no_delay(true), nodelay_ec);
    auto socket_executor = socket->get_executor();
    auto body = run_connection(std::move(socket).value(), connector, store);
    asio::co_spawn(socket_executor, std::move(body), asio::detached);
  }
}

}  // namespace pelmora::connectors::tcp

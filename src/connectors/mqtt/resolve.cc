/*
 * Gives the broker host as address texts. A literal is returned without a lookup, and a name goes
 * through Asio's resolver. The resolver's answer comes back over a one-slot channel so that the
 * caller's wait stays cancellable.
 */
#include "connectors/mqtt/resolve.h"

#include <memory>
#include <utility>

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/host.h"

namespace pelmora::connectors::mqtt {

namespace asio = boost::asio;

asio::awaitable<Result<std::vector<std::string>>> broker_addresses(const std::string& host, uint16_t port) {
  // A literal is returned in its address text form, with no lookup.
  if (auto literal = host::ip_literal(host, host::Brackets::kOnePair)) {
    co_return std::vector<std::string>{literal->to_string()};
  }
  // The resolver takes no cancellation: its answer comes through a channel,
  // which does (and throws then), while the lookup owns what it needs.
  using Results = asio::ip::tcp::resolver::results_type;
  struct Lookup {
    // Capacity 1 lets the handler's try_send complete even when nobody receives any more.
    explicit Lookup(const asio::any_io_executor& ex) : resolver(ex), done(ex, 1) {}
    asio::ip::tcp::resolver resolver;
    asio::experimental::channel<void(boost::system::error_code, boost::system::error_code, Results)> done;
  };
  auto lookup = std::make_shared<Lookup>(co_await asio::this_coro::executor);
  // The handler holds the shared Lookup, which keeps the resolver and the channel alive until the
  // lookup finishes, even after this coroutine has gone.
  lookup->resolver.async_resolve(host, std::to_string(port), [lookup](boost::system::error_code ec, Results r) {
    // The first code is the channel's own and stays empty; the resolver's outcome travels as the
    // second.
    lookup->done.try_send(boost::system::error_code(), ec, std::move(r));
  });
  auto [ec, results] = co_await lookup->done.async_receive(asio::use_awaitable);
  const std::string what = "resolve mqtt broker host " + host;
  if (ec) co_return Error(ec.message()).context(what);
  std::vector<std::string> out;
  // Only the addresses are kept; the port is dropped, and the client library gets it separately.
  for (const auto& r : results) out.push_back(r.endpoint().address().to_string());
  // A successful lookup with no endpoints is still reported as a failure.
  if (out.empty()) co_return Error("could not resolve to any address").context(what);
  co_return out;
}

}  // namespace pelmora::connectors::mqtt

// Costs of the in-process delivery paths: the bounded queue without waiting,
// a hub fan-out of one message to N clients of a handset, a ui.event
// broadcast to N subscribers, and an uncontended async lock.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "bus/async_mutex.h"
#include "bus/broadcast.h"
#include "bus/queue.h"
#include "ws/hub/hub.h"

namespace {

using namespace pelmora;

void BM_QueueTrySendReceive(benchmark::State& state) {
  auto [tx, rx] = bus::make_queue<ws::hub::OutboundText>(1024);
  ws::hub::OutboundText m("handset_delta_message", std::string(512, 'x'));
  for (auto _ : state) {
    tx.try_send(m);
    benchmark::DoNotOptimize(rx.try_receive());
  }
}
BENCHMARK(BM_QueueTrySendReceive);

// One fan-out of a 512-byte message to N attached clients, each queue drained
// again (one try_receive per client is included).
void BM_HubFanOut(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  ws::hub::WsHub hub;
  std::vector<ws::hub::ClientRegistration> regs;
  for (int i = 0; i < n; ++i) {
    regs.push_back(hub.register_client(1024));
    hub.attach_client_to_handset(regs.back().id, "h");
  }
  ws::hub::OutboundText m("handset_delta_message", std::string(512, 'x'));
  for (auto _ : state) {
    hub.send_to_handset("h", m);
    for (auto& r : regs) benchmark::DoNotOptimize(r.outbound.try_receive());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_HubFanOut)->Arg(10)->Arg(100);

void BM_BroadcastSendReceive(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  bus::BroadcastSender<std::string> tx(4096);
  std::vector<bus::BroadcastReceiver<std::string>> subs;
  for (int i = 0; i < n; ++i) subs.push_back(tx.subscribe());
  auto doc = std::make_shared<const std::string>(300, 'x');
  for (auto _ : state) {
    tx.send(doc);
    for (auto& s : subs) benchmark::DoNotOptimize(s.try_receive());
  }
}
BENCHMARK(BM_BroadcastSendReceive)->Arg(1)->Arg(8);

// lock() and unlock inside one coroutine, nobody contending.
void BM_AsyncMutexUncontended(benchmark::State& state) {
  boost::asio::io_context ctx;
  bus::AsyncMutex mu;
  for (auto _ : state) {
    boost::asio::co_spawn(
        ctx, [&]() -> boost::asio::awaitable<void> { auto g = co_await mu.lock(); }, boost::asio::detached);
    ctx.run();
    ctx.restart();
  }
}
BENCHMARK(BM_AsyncMutexUncontended);

}  // namespace

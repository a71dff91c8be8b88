// Costs of the in-process delivery paths: the panel queue without waiting,
// a hub fan-out of one message to N clients of a handset, and a ui.event
// broadcast to N subscribers.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "bus/event_bus.h"
#include "ws/hub/hub.h"

namespace {

using namespace pelmora;

void BM_PanelQueueTrySendReceive(benchmark::State& state) {
  boost::asio::io_context ioc;
  bus::EventBus bus(ioc.get_executor());
  auto rx = bus.take_panel_receiver();
  const json::Json doc{{"type", "handset_navigation_message"}, {"handset_id", "h"}};
  for (auto _ : state) {
    bus.panel_tx->try_send(boost::system::error_code(), event::PanelMessage(doc));
    benchmark::DoNotOptimize(rx->try_receive());
  }
}
BENCHMARK(BM_PanelQueueTrySendReceive);

// One fan-out of a 512-byte message to N attached clients, each outbox
// drained again (one pop per client is included).
void BM_HubFanOut(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  ws::hub::WsHub hub;
  std::vector<ws::hub::ClientRegistration> regs;
  for (int i = 0; i < n; ++i) {
    regs.push_back(hub.register_client(1024).value());
    hub.attach_client_to_handset(regs.back().id, "h");
  }
  ws::hub::OutboundText m("handset_delta_message", std::string(512, 'x'));
  for (auto _ : state) {
    hub.send_to_handset("h", m);
    for (auto& r : regs) benchmark::DoNotOptimize(r.outbox->pop());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_HubFanOut)->Arg(10)->Arg(100);

void BM_UiEventBroadcastSendReceive(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  boost::asio::io_context ioc;
  bus::UiEventBroadcast tx(4096);
  std::vector<bus::UiEventSubscription> subs;
  for (int i = 0; i < n; ++i) subs.push_back(tx.subscribe(ioc.get_executor()));
  auto doc = std::make_shared<const bus::UiEvent>(json::Json{{"UI", std::string(300, 'x')}});
  for (auto _ : state) {
    tx.send(doc);
    for (auto& s : subs) benchmark::DoNotOptimize(s.try_receive());
  }
}
BENCHMARK(BM_UiEventBroadcastSendReceive)->Arg(1)->Arg(8);

}  // namespace

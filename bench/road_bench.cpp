// Costs of the in-process delivery paths: a controller's delta through the
// panel road to N panels of a handset (batching off, each outbox drained
// again), and a ui.event broadcast to N subscribers.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/ui_event_broadcast.h"
#include "panel_road/road.h"

namespace {

using namespace pelmora;

void BM_RoadFanOut(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  boost::asio::io_context ioc;
  panel_road::PanelRoad road(ioc.get_executor(), std::nullopt, [](const std::string&, const std::string&) {});
  std::vector<panel_road::ClientRegistration> regs;
  for (int i = 0; i < n; ++i) {
    regs.push_back(road.hub().register_client("127.0.0.1").value());
    road.hub().attach_client_to_handset(regs.back().id, "h");
  }
  const std::vector<event::state::Feedback> deltas = {
      {"h", json::Json(std::string(400, 'x')), "p1", "text", "", "v1"}};
  for (auto _ : state) {
    road.send("h", event::PanelDelta{"h", deltas});
    for (auto& r : regs) {
      benchmark::DoNotOptimize(r.outbox->pop());
      r.outbox->written();
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_RoadFanOut)->Arg(10)->Arg(100);

void BM_UiEventBroadcastSendReceive(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  boost::asio::io_context ioc;
  core::UiEventBroadcast tx(4096);
  std::vector<core::UiEventSubscription> subs;
  for (int i = 0; i < n; ++i) subs.push_back(tx.subscribe(ioc.get_executor()));
  auto doc = std::make_shared<const core::UiEvent>(core::UiEvent{"h", "Home", std::string(300, 'x')});
  for (auto _ : state) {
    tx.send(doc);
    for (auto& s : subs) benchmark::DoNotOptimize(s.try_receive());
  }
}
BENCHMARK(BM_UiEventBroadcastSendReceive)->Arg(1)->Arg(8);

}  // namespace

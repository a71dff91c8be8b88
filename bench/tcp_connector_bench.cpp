// Controller TCP connector over loopback: pipelined request/reply lines and
// forwarded ui.event lines, each with one real connection.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "tcp_fixture.h"
#include "testing/panel_probe.h"

namespace {

using pelmora::connectors::tcp::testing::Client;
using pelmora::connectors::tcp::testing::Server;

// A batch of get_states lines written at once, then every reply read.
void BM_GetStatesPipelined(benchmark::State& state) {
  Server server;
  Client client(server.port);
  const int batch = static_cast<int>(state.range(0));
  std::string lines;
  for (int i = 0; i < batch; ++i) lines += R"({"type":"get_states","handsets":["Home"]})" "\n";
  for (auto _ : state) {
    client.send(lines);
    for (int i = 0; i < batch; ++i) {
      if (!client.read_line()) state.SkipWithError("connection ended");
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_GetStatesPipelined)->Arg(64)->UseRealTime();

// ui.command lines (no reply) followed by one get_states to wait for them.
void BM_UiCommandPipelined(benchmark::State& state) {
  Server server;
  // One panel on the handset reads what the commands send.
  auto panel = server.on_context([&] {
    auto p = std::make_unique<pelmora::testing::PanelProbe>(*server.core);
    p->attach("H");
    return p;
  });
  Client client(server.port);
  const int batch = static_cast<int>(state.range(0));
  int n = 0;
  for (auto _ : state) {
    std::string lines;
    for (int i = 0; i < batch; ++i, ++n) {
      lines += R"({"UI":"Home","actions":[{"name":"Lamp","event":"text","value":)" + std::to_string(n) + "}]}\n";
    }
    lines += R"({"type":"get_states","handsets":["zz"]})" "\n";
    client.send(lines);
    if (!client.read_line()) state.SkipWithError("connection ended");
    server.on_context([&] { return panel->read().size(); });
  }
  server.on_context([&] {
    panel.reset();
    return 0;
  });
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_UiCommandPipelined)->Arg(64)->UseRealTime();

// ui.events of panel taps, read by a subscribed controller.
void BM_ForwardUiEvents(benchmark::State& state) {
  Server server;
  Client client(server.port);
  client.hello();
  client.send_line(R"({"type":"subscribe","handsets":["Home"]})");
  client.read_line();
  const int batch = static_cast<int>(state.range(0));  // below the event queue's 128
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) server.tap("Home", "Lamp", 1);
    for (int i = 0; i < batch; ++i) {
      if (!client.read_line()) state.SkipWithError("connection ended");
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_ForwardUiEvents)->Arg(64)->UseRealTime();

}  // namespace

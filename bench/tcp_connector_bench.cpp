// Controller TCP connector over loopback: pipelined request/reply lines and
// forwarded ui.event lines, each with one real connection.
#include <benchmark/benchmark.h>

#include <string>

#include "tcp_fixture.h"

namespace {

using pelmora::connectors::tcp::testing::Client;
using pelmora::connectors::tcp::testing::Server;
using pelmora::json::Json;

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
  auto rx = server.bus->take_panel_receiver();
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
    while (rx->try_receive()) {
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_UiCommandPipelined)->Arg(64)->UseRealTime();

// ui.event documents published on the bus and read by a subscribed controller.
void BM_ForwardUiEvents(benchmark::State& state) {
  Server server;
  Client client(server.port);
  client.hello();
  client.send_line(R"({"type":"subscribe","handsets":["Home"]})");
  client.read_line();
  const int batch = static_cast<int>(state.range(0));  // below the event queue's 128
  const Json doc = {{"Client", "10.0.0.1"}, {"UI", {{"Home", {{"event", "tap"}, {"object", "Lamp"}, {"value", 1}}}}}};
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) server.bus->publish_ui_event(doc);
    for (int i = 0; i < batch; ++i) {
      if (!client.read_line()) state.SkipWithError("connection ended");
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_ForwardUiEvents)->Arg(64)->UseRealTime();

}  // namespace

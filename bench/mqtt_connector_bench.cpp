// Per-message work of the MQTT connector outside the network: decoding and
// applying a controller command on the engine, and naming and checking the
// event topic of a ui.event.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>

#include "connectors/mqtt/inbound.h"
#include "connectors/mqtt/outbound.h"
#include "connectors/mqtt/topics.h"
#include "event/command.h"
#include "event/event_handler.h"
#include "testing/command_model.h"

namespace {

using namespace pelmora;

void BM_DecodeAndApplyCommand(benchmark::State& state) {
  auto model = pelmora::testing::command_model();
  event::EventHandler engine(*model);
  int i = 0;
  for (auto _ : state) {
    // A changing value, so every write is a change that yields feedback.
    std::string payload = R"({"object": {"Lamp": {"event": "text", "value": )" + std::to_string(i++) +
                          R"(}, "B1": {"event": "uiState", "value": "selected"}, "Big": {"event": "fontColor",
                          "value": "#fff", "state_key": "k"}}})";
    auto cmd = connectors::mqtt::decode_inbound_command("pelmora/ui/Home/cmd", payload, "pelmora");
    auto plan = connectors::mqtt::plan_command(cmd.value(), *model);
    const auto& log = connectors::mqtt::kCommandLog;
    auto outputs = event::apply_items(engine, plan->handset_id, std::move(plan->command), log);
    auto messages = event::panel_messages(plan->handset_id, std::move(outputs), log);
    benchmark::DoNotOptimize(messages);
  }
}
BENCHMARK(BM_DecodeAndApplyCommand);

void BM_EventTopic(benchmark::State& state) {
  const core::UiEvent event{"H1", "Home", R"({"Client":"10.0.0.7","UI":{"Home":{"event":"tap"}}})"};
  for (auto _ : state) {
    std::string topic = connectors::mqtt::event_topic("pelmora", event.handset_name);
    benchmark::DoNotOptimize(connectors::mqtt::check_publish_topic(topic).ok());
  }
}
BENCHMARK(BM_EventTopic);

}  // namespace

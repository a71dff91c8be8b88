// Per-message work of the MQTT connector outside the network: decoding and
// applying a controller command under the engine lock, and naming the
// event topic of a ui.event document.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>

#include "connectors/command/command.h"
#include "connectors/command/model_fixture.h"
#include "connectors/mqtt/inbound.h"
#include "connectors/mqtt/outbound.h"
#include "connectors/mqtt/topics.h"
#include "event/event_handler.h"

namespace {

using namespace pelmora;
using connectors::command::testing::make_model;

void BM_DecodeAndApplyCommand(benchmark::State& state) {
  auto model = make_model();
  event::EventHandler engine(model);
  int i = 0;
  for (auto _ : state) {
    // A changing value, so every write is a change that yields feedback.
    std::string payload = R"({"object": {"Lamp": {"event": "text", "value": )" + std::to_string(i++) +
                          R"(}, "B1": {"event": "uiState", "value": "selected"}, "Big": {"event": "fontColor",
                          "value": "#fff", "state_key": "k"}}})";
    auto cmd = connectors::mqtt::decode_inbound_command("pelmora/ui/Home/cmd", payload, "pelmora");
    auto plan = connectors::mqtt::plan_command(cmd.value(), *model);
    const auto& log = connectors::mqtt::kCommandLog;
    auto outputs = connectors::command::apply_items(engine, *model, plan->handset_id, std::move(plan->command), log);
    auto messages = connectors::command::panel_messages(plan->handset_id, std::move(outputs), log);
    benchmark::DoNotOptimize(messages);
  }
}
BENCHMARK(BM_DecodeAndApplyCommand);

void BM_EventTopic(benchmark::State& state) {
  auto model = make_model();
  json::Json doc = {{"Client", "10.0.0.7"}, {"UI", {{"H1", {{"event", "tap"}, {"object", "Lamp"}, {"value", 1}}}}}};
  for (auto _ : state) {
    std::string topic = connectors::mqtt::event_topic("pelmora", connectors::mqtt::ui_event_name(doc, *model));
    benchmark::DoNotOptimize(connectors::mqtt::check_publish_topic(topic).ok());
  }
}
BENCHMARK(BM_EventTopic);

}  // namespace

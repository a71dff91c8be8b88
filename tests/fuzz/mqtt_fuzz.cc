// MQTT command publishes: the input is pairs of lines, a topic and its
// payload, received under the prefix "pelmora". Each one is decoded, planned
// and applied to the engine over a small project like the connector does.
// A handset topic names a handset without "/" and gives the command a text
// "UI"; every panel message is a JSON object that dumps and parses back.
#include <memory>
#include <string>

#include "common/json.h"
#include "event/command.h"
#include "testing/command_model.h"
#include "connectors/mqtt/inbound.h"
#include "connectors/mqtt/topics.h"
#include "event/event_handler.h"
#include "fuzz/fuzz_support.h"
#include "testing/panel_message.h"

namespace mqtt = pelmora::connectors::mqtt;
namespace json = pelmora::json;

namespace {

constexpr std::string_view kPrefix = "pelmora";
std::shared_ptr<const pelmora::handset::HandsetManager> g_model;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_model = pelmora::testing::command_model();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pelmora::event::EventHandler engine(*g_model);
  std::string_view rest = pelmora::fuzz::as_text(data, size);
  for (int i = 0; i < 8 && !rest.empty(); ++i) {
    std::string_view topic = pelmora::fuzz::take_line(rest);
    std::string_view payload = pelmora::fuzz::take_line(rest);

    auto name = mqtt::extract_ui_name_from_topic(topic, kPrefix);
    if (name) FUZZ_CHECK(name->find('/') == std::string::npos);
    auto command = mqtt::decode_inbound_command(topic, payload, kPrefix);
    if (!command.ok()) continue;
    if (name) {
      FUZZ_CHECK(command->is_object());
      FUZZ_CHECK((*command)["UI"].is_string());
    }
    auto plan = mqtt::plan_command(*command, *g_model);
    if (!plan) continue;
    auto outputs =
        pelmora::event::apply_items(engine, plan->handset_id, std::move(plan->command), mqtt::kCommandLog);
    for (const auto& m : pelmora::event::panel_messages(plan->handset_id, std::move(outputs), mqtt::kCommandLog)) {
      FUZZ_CHECK(pelmora::testing::document_of(m).is_object());
    }
  }
  return 0;
}

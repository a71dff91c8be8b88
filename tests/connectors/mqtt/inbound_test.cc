#include "connectors/mqtt/inbound.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "event/command.h"
#include "event/command_cases.h"
#include "event/event_handler.h"
#include "testing/command_model.h"

namespace pelmora::connectors::mqtt::testing {
namespace {

using json::Json;

class MqttInbound : public ::testing::Test {
 protected:
  MqttInbound() : model(pelmora::testing::command_model()), engine(*model) {}

  // Decodes as a publish on `topic` (prefix "p"), plans and applies it.
  // The item rules are the shared command suite's; here what the MQTT
  // connector adds: decoding, the "UI" rules and its handset resolution.
  std::string run(const std::string& topic, const std::string& payload) {
    auto cmd = decode_inbound_command(topic, payload, "p");
    EXPECT_TRUE(cmd.ok()) << payload;
    if (!cmd.ok()) return "<decode error>";
    auto plan = plan_command(cmd.value(), *model);
    if (!plan) return "<dropped>";
    auto outputs = event::apply_items(engine, plan->handset_id, std::move(plan->command), kCommandLog);
    return event::testing::summary(event::panel_messages(plan->handset_id, std::move(outputs), kCommandLog));
  }

  std::shared_ptr<const handset::HandsetManager> model;
  event::EventHandler engine;
};

TEST_F(MqttInbound, HandsetResolution) {
  // Topic name resolved through the name table.
  EXPECT_EQ(run("p/ui/Home/cmd", R"({"object": {"Lamp": {"event": "text", "value": "on"}}})"),
            R"(delta H1 l1.text="on" l2.text="on")");
  // A text "UI" in the payload wins over the topic.
  EXPECT_EQ(run("p/ui/Home/cmd", R"({"UI": "H2", "object": {"Lamp": {"event": "text", "value": "x"}}})"),
            R"(delta H2 k1.text="x")");
  // "H1" is an id and another handset's name: the id wins.
  EXPECT_EQ(run("p/cmd", R"({"UI": "H1", "object": {"Lamp": {"event": "text", "value": "id"}}})"),
            R"(delta H1 l1.text="id" l2.text="id")");
  // A non-text "UI" on a per-handset topic is replaced by the topic's name.
  EXPECT_EQ(run("p/ui/H2/cmd", R"({"UI": 42, "object": {"Lamp": {"event": "text", "value": "n"}}})"),
            R"(delta H2 k1.text="n")");
  // Unknown handsets and the empty name match nothing, silently.
  EXPECT_EQ(run("p/ui//cmd", R"({"object": {"Lamp": {"event": "text", "value": "e"}}})"), "");
  EXPECT_EQ(run("p/cmd", R"({"UI": "Nope", "actions": [{"name": "Second", "event": "navigation"}]})"), "");
  // A non-text "UI" on the general topic resolves to the empty id.
  EXPECT_EQ(run("p/cmd", R"({"UI": 5, "object": {"Lamp": {"event": "text", "value": "e"}}})"), "");
}

TEST_F(MqttInbound, WhenACommandProceeds) {
  struct Case {
    std::string payload;
    bool proceeds;
    size_t items;
  };
  const Case cases[] = {
      {R"({"object": {"Lamp": {}}})", false, 0},  // no "UI"
      {R"({"UI": "H1"})", false, 0},
      {R"({"UI": "H1", "actions": []})", false, 0},
      {R"({"UI": "H1", "actions": {}})", false, 0},
      {R"({"UI": "H1", "action_type": ""})", false, 0},
      {R"({"UI": "H1", "action_type": "uiState"})", true, 0},
      {R"({"UI": "H1", "object": {}})", true, 0},
      {R"({"UI": null, "object": {"Lamp": 1}})", true, 1},
      // An empty "actions" array is used and "object" ignored.
      {R"({"UI": "H1", "actions": [], "object": {"Lamp": {"event": "text", "value": 1}}})", true, 0},
      {R"({"UI": "H1", "actions": [1, "x", {"name": "Lamp"}]})", true, 3},
      {R"([1, 2])", false, 0},
  };
  for (const auto& c : cases) {
    auto plan = plan_command(Json::parse(c.payload), *model);
    EXPECT_EQ(plan.has_value(), c.proceeds) << c.payload;
    if (plan) {
      EXPECT_EQ(plan->command.items.size(), c.items) << c.payload;
    }
  }
  // The array form on the general topic is accepted and then does nothing.
  EXPECT_EQ(run("p/cmd", "[1, 2]"), "<dropped>");
}

}  // namespace
}  // namespace pelmora::connectors::mqtt::testing

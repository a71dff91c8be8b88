#include "connectors/mqtt/inbound.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "event/event_handler.h"
#include "logging/log.h"
#include "model_fixture.h"

namespace pelmora::connectors::mqtt::testing {
namespace {

using json::Json;

// One line per message: "nav H1 p2" or "delta H1 l1.uiState=\"on\"#key ...".
std::string summary(const std::vector<Json>& messages) {
  std::string out;
  for (const auto& m : messages) {
    if (!out.empty()) out += " | ";
    if (m["type"] == "handset_navigation_message") {
      out += "nav " + m["handset_id"].get<std::string>() + " " +
             m["navigation_action"]["page_id"].get<std::string>();
      continue;
    }
    EXPECT_EQ(m["type"], "handset_delta_message");
    out += "delta " + m["handset_id"].get<std::string>();
    for (const auto& c : m["deltas"]) {
      out += " " + c["view_id"].get<std::string>() + "." + c["property_name"].get<std::string>() + "=" +
             json::dump(c["new_value"]);
      if (!c["state_key"].get<std::string>().empty()) out += "#" + c["state_key"].get<std::string>();
    }
  }
  return out;
}

class MqttInbound : public ::testing::Test {
 protected:
  MqttInbound() : model(make_model()), engine(model) {}

  // Decodes as a publish on `topic` (prefix "p"), plans and applies it.
  std::string run(const std::string& topic, const std::string& payload) {
    auto cmd = decode_inbound_command(topic, payload, "p");
    EXPECT_TRUE(cmd.ok()) << payload;
    if (!cmd.ok()) return "<decode error>";
    auto plan = plan_command(cmd.value(), *model);
    if (!plan) return "<dropped>";
    return summary(apply_command(engine, *model, *plan));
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
      EXPECT_EQ(plan->items.size(), c.items) << c.payload;
    }
  }
  // The array form on the general topic is accepted and then does nothing.
  EXPECT_EQ(run("p/cmd", "[1, 2]"), "<dropped>");
}

TEST_F(MqttInbound, ItemRules) {
  struct Case {
    std::string payload;
    std::string expected;
  };
  const Case cases[] = {
      // A string member under "action_type" gives a null value, not the string.
      {R"({"UI": "H1", "action_type": "text", "object": {"Lamp": "raw"}})", "delta H1 l1.text=null l2.text=null"},
      // Only "state_key" of an action becomes the state key.
      {R"({"UI": "H1", "actions": [{"name": "Lamp", "event": "text", "value": 1, "key": "k"}]})",
       "delta H1 l1.text=1 l2.text=1"},
      {R"({"UI": "H1", "actions": [{"name": "Lamp", "event": "text", "value": 2, "state_key": "s"}]})",
       "delta H1 l1.text=2#s l2.text=2#s"},
      // An object member may use either.
      {R"({"UI": "H1", "object": {"Lamp": {"event": "text", "value": 3, "key": "k"}}})",
       "delta H1 l1.text=3#k l2.text=3#k"},
      {R"({"UI": "H1", "object": {"Lamp": {"event": "text", "value": 4, "state_key": "s"}}})",
       "delta H1 l1.text=4#s l2.text=4#s"},
      // An explicit empty event is skipped; a missing one takes the action type.
      {R"({"UI": "H1", "action_type": "text", "actions": [{"name": "Lamp", "event": "", "value": 5}]})", ""},
      {R"({"UI": "H1", "action_type": "text", "actions": [{"name": "Lamp", "value": 6}]})",
       "delta H1 l1.text=6 l2.text=6"},
      // The value_changed family is the state type "value".
      {R"({"UI": "H1", "action_type": "value_changed", "actions": [{"name": "Lamp", "value": 7}]})",
       "delta H1 l1.value=7 l2.value=7"},
      {R"({"UI": "H1", "actions": [{"name": "Lamp", "event": "value-changed", "value": 8}]})",
       "delta H1 l1.value=8 l2.value=8"},
      {R"({"UI": "H1", "actions": [{"name": "Lamp", "event": "valueChanged", "value": 9}]})",
       "delta H1 l1.value=9 l2.value=9"},
      // Aliases fold: "uistate" is "uiState"; "selected" selects in the interlock.
      {R"({"UI": "H1", "actions": [{"name": "B1", "event": "uistate", "value": "selected"}]})",
       R"(delta H1 b1.uiState="selected")"},
      {R"({"UI": "H1", "action_type": "uiState", "actions": [{"name": "B2", "value": "selected"}]})",
       R"(delta H1 b1.uiState="default" b2.uiState="selected")"},
      // Navigation first, then one delta with the state items in item order.
      {R"({"UI": "H1", "actions": [{"name": "Lamp", "event": "text", "value": "a"},
                                   {"name": "Second", "event": "navigation"},
                                   {"name": "B1", "event": "text", "value": "b"}]})",
       R"(nav H1 p2 | delta H1 l1.text="a" l2.text="a" b1.text="b")"},
      // An unknown page gives no navigation message; the rest still applies.
      {R"({"UI": "H1", "actions": [{"name": "Nowhere", "event": "navigation"},
                                   {"name": "Lamp", "event": "text", "value": "c"}]})",
       R"(delta H1 l1.text="c" l2.text="c")"},
      // Object members in ascending byte order: "Big" before "big".
      {R"({"UI": "H1", "object": {"big": {"event": "text", "value": 1}, "Big": {"event": "text", "value": 2}}})",
       "delta H1 up.text=2 lo.text=1"},
      // Overlays: the frame defaults to the item's name; no name is the empty overlay.
      {R"({"UI": "H1", "actions": [{"name": "Popup", "event": "overlay"}]})", R"(delta H1 fp.overlay_page_id="ov1")"},
      {R"({"UI": "H1", "actions": [{"name": "Popup", "event": "overlay", "frame": "Frame1"}]})",
       R"(delta H1 f1.overlay_page_id="ov1")"},
      {R"({"UI": "H1", "actions": [{"event": "overlay", "frame": "Frame1"}]})", "delta H1 f1.overlay_page_id=null"},
  };
  for (const auto& c : cases) EXPECT_EQ(run("p/cmd", c.payload), c.expected) << c.payload;
}

TEST_F(MqttInbound, AdvancedButtonStoresValueAndPropertyName) {
  EXPECT_EQ(run("p/cmd", R"({"UI": "H1", "actions": [{"name": "Adv", "event": "advancedbutton", "value": {"a": 1},
                                                    "property_name": "text"}]})"),
            R"(delta H1 adv.text={"a":1})");
  const auto* s = engine.state.get_state("H1", "advancedButton", "adv");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(json::dump(s->value), R"({"new_value":{"a":1},"property_name":"text"})");

  // Missing or non-text property_name stores the empty text.
  run("p/cmd", R"({"UI": "H1", "object": {"Adv": {"event": "advancedButton", "value": 2, "property_name": 3}}})");
  s = engine.state.get_state("H1", "advancedButton", "adv");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(json::dump(s->value), R"({"new_value":2,"property_name":""})");
}

TEST_F(MqttInbound, DeltaMessageKeysAndShape) {
  auto cmd = Json::parse(R"({"UI": "Home", "object": {"Lamp": {"event": "text", "value": "v"}}})");
  auto plan = plan_command(cmd, *model);
  ASSERT_TRUE(plan);
  auto messages = apply_command(engine, *model, *plan);
  ASSERT_EQ(messages.size(), 1u);
  std::string text = json::dump(messages[0]);
  EXPECT_EQ(text.rfind(R"({"deltas":[)", 0), 0u) << text;
  EXPECT_NE(text.find(R"(],"handset_id":"H1","type":"handset_delta_message"})"), std::string::npos) << text;
}

}  // namespace
}  // namespace pelmora::connectors::mqtt::testing

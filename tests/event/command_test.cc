// The item rules of a controller command, applied straight to the engine.
#include "event/command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_cases.h"
#include "event/event_handler.h"
#include "testing/command_model.h"

namespace pelmora::event::testing {
namespace {

using json::Json;

// Log labels for apply_items and panel_messages; no expectation here reads them.
constexpr CommandLog kLog{.source = "test", .target = "test", .navigation_out = "nav", .panel_out = "panel"};

// Fresh model and engine per test, so stored values persist across apply calls within one test
// only.
class CommandRules : public ::testing::Test {
 protected:
  // Members initialize in declaration order, so model exists before engine dereferences it.
  CommandRules() : model(pelmora::testing::command_model()), engine(*model) {}

  // Parses the command, collects its items, applies them for handset_id and summarizes the
  // resulting panel messages; an empty summary means nothing was sent.
  std::string apply(const std::string& command, const std::string& handset_id = "H1") {
    PanelOutputs outputs = apply_items(engine, handset_id, collect_command_items(Json::parse(command)), kLog);
    return summary(panel_messages(handset_id, std::move(outputs), kLog));
  }

  std::shared_ptr<const handset::HandsetManager> model;
  event::EventHandler engine;
};

// A fresh model and engine per row, so no row depends on state left by an earlier one;
// SCOPED_TRACE names the failing row.
TEST(CommandRuleTable, EveryRowOnAFreshEngine) {
  for (const auto& c : rule_cases()) {
    SCOPED_TRACE(c.name);
    auto model = pelmora::testing::command_model();
    event::EventHandler engine(*model);
    PanelOutputs outputs = apply_items(engine, "H1", collect_command_items(Json::parse(c.command)), kLog);
    EXPECT_EQ(summary(panel_messages("H1", std::move(outputs), kLog)), c.expected);
  }
}

// Every array member yields an item, keeping positions aligned with the input; only fields of the
// expected JSON type survive.
TEST(CommandRuleTable, CollectsOnlyTheMembersOfAnActionThatHaveTheirType) {
  auto cmd = collect_command_items(Json::parse(R"({"action_type": "ui_state", "actions": [
      1, "x", {"name": "Lamp", "event": "text", "value": null, "state_key": "s", "property_name": "p",
               "frame": "f", "key": "k", "other": 1},
      {"name": 5, "event": 6, "state_key": 7, "property_name": [], "frame": {}}]})"));
  EXPECT_EQ(cmd.action_type, "uiState");
  ASSERT_EQ(cmd.items.size(), 4u);
  // Members 0 and 1 are not objects and member 3 has only wrongly typed fields, so all three give
  // an empty name and empty data.
  for (size_t i : {0u, 1u, 3u}) {
    EXPECT_EQ(cmd.items[i].name, "") << i;
    EXPECT_EQ(cmd.items[i].data, Json::object()) << i;
  }
  EXPECT_EQ(cmd.items[2].name, "Lamp");
  // The name moves to .name, "key" and "other" are dropped, and a present null value is kept.
  EXPECT_EQ(json::dump(cmd.items[2].data),
            R"({"event":"text","frame":"f","property_name":"p","state_key":"s","value":null})");
  // An empty action type stays empty; a non-text one is none.
  EXPECT_EQ(collect_command_items(Json::parse(R"({"action_type": "", "object": {}})")).action_type, "");
  EXPECT_EQ(collect_command_items(Json::parse(R"({"action_type": 3})")).action_type, "");
  EXPECT_TRUE(collect_command_items(Json::parse("[1, 2]")).items.empty());
}

// Both an unknown id and the empty id send nothing, in the list form and the object-map form.
TEST_F(CommandRules, UnknownHandsetGivesNothing) {
  EXPECT_EQ(apply(R"({"actions": [{"name": "Lamp", "event": "text", "value": "n"},
                                  {"name": "Second", "event": "navigation"}]})",
                  "Nowhere"),
            "");
  EXPECT_EQ(apply(R"({"object": {"Lamp": {"event": "text", "value": "e"}}})", ""), "");
}

// The first call reaches both Lamp labels; the repeat finds the values already stored and sends
// nothing.
TEST_F(CommandRules, SameValueAgainSendsNothing) {
  const char* cmd = R"({"object": {"Lamp": {"event": "text", "value": "same"}}})";
  EXPECT_EQ(apply(cmd), R"(delta H1 l1.text="same" l2.text="same")");
  EXPECT_EQ(apply(cmd), "");
}

// Both event spellings and both command forms store one object of new_value and property_name
// under advancedButton.
TEST_F(CommandRules, AdvancedButtonStoresValueAndPropertyName) {
  struct Case {
    const char* command;
    const char* stored;
  };
  const Case cases[] = {
      {R"({"actions": [{"name": "Adv", "event": "advancedbutton", "value": {"a": 1}, "property_name": "text"}]})",
       R"({"new_value":{"a":1},"property_name":"text"})"},
      // A missing or non-text property_name stores the empty text.
      {R"({"actions": [{"name": "Adv", "event": "advancedButton", "value": "go"}]})",
       R"({"new_value":"go","property_name":""})"},
      {R"({"object": {"Adv": {"event": "advancedButton", "value": 2, "property_name": 3}}})",
       R"({"new_value":2,"property_name":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    std::string sent = apply(c.command);
    // No " | " separator in the summary is read as exactly one message.
    EXPECT_TRUE(!sent.empty() && sent.find(" | ") == std::string::npos) << sent;  // one delta message
    const auto* s = engine.state.get_state("H1", "advancedButton", "adv");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(json::dump(s->value), c.stored);
  }
  // The feedback carries the stored object under the property it names.
  EXPECT_EQ(apply(R"({"actions": [{"name": "Adv", "event": "advancedButton", "value": 7, "property_name": "text"}]})"),
            R"(delta H1 adv.text=7)");
}

}  // namespace
}  // namespace pelmora::event::testing

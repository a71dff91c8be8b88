// The item rules of a controller command as a table over the command test
// project (testing/command_model.h): each row is a command for the handset "Home"
// (id "H1") and the panel messages it sends. The rules suite runs every
// row; the rows marked `both` also run through the TCP and the MQTT
// connector, which must send the same messages.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "event/panel_message.h"
#include "common/json.h"
#include "testing/panel_message.h"

namespace pelmora::event::testing {

// One part per message, joined by " | ": "nav H1 p2", or
// "delta H1 l1.text=\"on\"#key ..." (the state key only when not empty).
inline std::string summary(const std::vector<json::Json>& documents) {
  // Parts are joined as they come, so an empty input gives "", which is what a row expecting no
  // message compares against.
  std::string out;
  for (const json::Json& m : documents) {
    if (!out.empty()) out += " | ";
    if (m.at("type") == "handset_navigation_message") {
      out += "nav " + m.at("handset_id").get<std::string>() + " " +
             m.at("navigation_action").at("page_id").get<std::string>();
      continue;
    }
    // A document that is neither kind is still summarized as a delta after the failed check, so
    // the row's text comparison also shows it.
    EXPECT_EQ(m.at("type"), "handset_delta_message");
    // A delta message carries exactly these keys, in this order.
    EXPECT_EQ(json::dump(m).rfind(R"({"deltas":[)", 0), 0u) << json::dump(m);
    EXPECT_EQ(m.size(), 3u) << json::dump(m);
    out += "delta " + m.at("handset_id").get<std::string>();
    // Every delta is listed in message order, repeats included: the interlock row expects
    // b1.uiState twice, "selected" then "default".
    for (const auto& c : m.at("deltas")) {
      // new_value is dumped as JSON, so a string keeps its quotes and a number does not:
      // l1.text="a" against l1.text=3, and a null value shows as null.
      out += " " + c.at("view_id").get<std::string>() + "." + c.at("property_name").get<std::string>() + "=" +
             json::dump(c.at("new_value"));
      // The key follows a "#" only when non-empty: a delta with state_key "sk" gives
      // l1.text="k2"#sk, one with "" gives l1.text="k2".
      if (!c.at("state_key").get<std::string>().empty()) out += "#" + c.at("state_key").get<std::string>();
    }
  }
  return out;
}

// Each message goes through document_of and the same summary, so messages from the core and texts
// read by a panel compare against one expected string.
inline std::string summary(const std::vector<event::PanelMessage>& messages) {
  std::vector<json::Json> documents;
  for (const auto& message : messages) documents.push_back(pelmora::testing::document_of(message));
  return summary(documents);
}

// The texts a panel reads.
inline std::string summary(const std::vector<std::string>& texts) {
  // Parses each text in turn; the summary order is the order the panel read them.
  std::vector<json::Json> documents;
  for (const auto& text : texts) documents.push_back(json::Json::parse(text));
  return summary(documents);
}

// One row of the table; name is the trace label, command is the JSON text of the command and
// expected its summary.
struct RuleCase {
  const char* name;
  // The caller adds the "UI" member naming the handset before sending it.
  const char* command;  // without "UI"
  // Summary format from summary(): "nav" and "delta" parts joined by " | ", or "" when nothing is
  // sent.
  const char* expected;
  // Defaults to false, so rows that omit it run only in the rules suite.
  bool both = false;
};

// A function-local static: built once on the first call and shared by every caller through the
// returned reference.
inline const std::vector<RuleCase>& rule_cases() {
  static const std::vector<RuleCase> cases = {
      {"navigation messages first, then every feedback command in item order",
       R"({"actions": [{"name": "Second", "event": "navigation"}, {"name": "Lamp", "event": "text", "value": "a"},
                       {"name": "Main", "event": "navigation"}, {"name": "B1", "event": "text", "value": "b"},
                       {"name": "Lamp", "event": "fontColor", "value": "red"}]})",
       R"(nav H1 p2 | nav H1 p1 | delta H1 l1.text="a" l2.text="a" b1.text="b" l1.fontColor="red" l2.fontColor="red")",
       true},
      {"an unknown page gives no navigation message; the rest still applies",
       R"({"actions": [{"name": "Nowhere", "event": "navigation"}, {"name": "Lamp", "event": "text", "value": "c"}]})",
       R"(delta H1 l1.text="c" l2.text="c")"},
      {"an unknown page and an unknown element send nothing",
       R"({"actions": [{"name": "Nope", "event": "navigation"}, {"name": "Nobody", "event": "text", "value": "n"}]})",
       ""},
      {"object members in ascending name order",
       R"({"action_type": "text", "object": {"Lamp": {"value": "z"}, "B1": {"value": "y"}}})",
       R"(delta H1 b1.text="y" l1.text="z" l2.text="z")", true},
      {"ascending byte order: upper-case letters first",
       R"({"object": {"big": {"event": "text", "value": 1}, "Big": {"event": "text", "value": 2}}})",
       "delta H1 up.text=2 lo.text=1"},
      {"an actions array, even an empty one, hides object",
       R"({"action_type": "text", "actions": [], "object": {"Lamp": {"value": "q"}}})", "", true},
      {"an action's key is not copied, its state_key is",
       R"({"actions": [{"name": "B1", "event": "text", "value": "k1", "key": "x"},
                       {"name": "Lamp", "event": "text", "value": "k2", "state_key": "sk"}]})",
       R"(delta H1 b1.text="k1" l1.text="k2"#sk l2.text="k2"#sk)", true},
      {"an object member may use key", R"({"object": {"Lamp": {"event": "text", "value": 3, "key": "k"}}})",
       "delta H1 l1.text=3#k l2.text=3#k"},
      {"an object member may use state_key", R"({"object": {"Lamp": {"event": "text", "value": 4, "state_key": "s"}}})",
       "delta H1 l1.text=4#s l2.text=4#s"},
      {"a number member takes the action type and a null value", R"({"action_type": "fontSize", "object": {"B1": 5}})",
       "delta H1 b1.fontSize=null"},
      {"a string member gives a null value, not the string", R"({"action_type": "text", "object": {"Lamp": "raw"}})",
       "delta H1 l1.text=null l2.text=null"},
      {"items without an event name are skipped",
       R"({"actions": [{"name": "B1", "event": "", "value": "e"}, {"name": "B1", "value": "e2"},
                       {"name": "B1", "event": "text", "value": "f"}]})",
       R"(delta H1 b1.text="f")"},
      {"an explicit empty event wins over the action type",
       R"({"action_type": "text", "actions": [{"name": "Lamp", "event": "", "value": 5}]})", ""},
      {"a missing event takes the action type", R"({"action_type": "text", "actions": [{"name": "Lamp", "value": 6}]})",
       "delta H1 l1.text=6 l2.text=6"},
      {"value_changed and its spellings are the state type value",
       R"({"actions": [{"name": "B1", "event": "value_changed", "value": 3},
                       {"name": "Lamp", "event": "value-changed", "value": 4},
                       {"name": "Big", "event": "valueChanged", "value": 9}]})",
       "delta H1 b1.value=3 l1.value=4 l2.value=4 up.value=9", true},
      {"action type value_changed", R"({"action_type": "value_changed", "object": {"B1": {"value": 9}}})",
       "delta H1 b1.value=9"},
      {"aliases fold: uistate is uiState, and selected selects in the interlock",
       R"({"actions": [{"name": "B1", "event": "uistate", "value": "selected"}]})", R"(delta H1 b1.uiState="selected")"},
      {"selecting another member sets the selected one back to default",
       R"({"action_type": "uiState", "actions": [{"name": "B1", "value": "selected"}, {"name": "B2", "value": "selected"}]})",
       R"(delta H1 b1.uiState="selected" b1.uiState="default" b2.uiState="selected")"},
      {"overlay on a named frame", R"({"actions": [{"name": "Popup", "event": "overlay", "frame": "Frame1"}]})",
       R"(delta H1 f1.overlay_page_id="ov1")", true},
      {"an overlay's frame defaults to the item name", R"({"actions": [{"name": "Popup", "event": "overlay"}]})",
       R"(delta H1 fp.overlay_page_id="ov1")"},
      {"an overlay without a name clears the frame", R"({"actions": [{"event": "overlay", "frame": "Frame1"}]})",
       "delta H1 f1.overlay_page_id=null"},
  };
  // The vector outlives each call, so callers may keep references to its rows and the name and
  // text pointers.
  return cases;
}

}  // namespace pelmora::event::testing

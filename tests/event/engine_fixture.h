// A small project model built from inline JSON, shared by the engine tests,
// plus builders for the exact messages the engine must produce.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/json.h"
#include "event/event_handler.h"
#include "event/messages.h"
#include "event/panel_message.h"
#include "event/state/feedback.h"
#include "handset/layout_index.h"
#include "handset/loader.h"
#include "testing/model.h"

namespace pelmora::event::testing {

using json::Json;

// Builds the shared model from an entries list text and a layouts text.
inline std::shared_ptr<const handset::HandsetManager> make_model(const std::string& entries, const std::string& layouts) {
  return pelmora::testing::model_from_texts(entries, layouts);
}

// Handset "H" (listed as "Home") and "L" (only in the layouts file).
inline const char* kEntries = R"([{"id": "H", "name": "Home"}])";
// Page p1 carries toggles t1 and t2, interlock groups g1 (b1 to b3) and g2 (toggle tb and tb2), a
// slider, a gauge, frames f1 to f3 plus hidden frame hf, advanced buttons ab1 to ab5 and three
// labels all named Lamp; p2 is page Second, loose sits outside any page, overlay ov1 (Popup) holds
// label oe, and handset L has one toggle.
inline const char* kLayouts = R"({
  "H": {"handset": {
    "elements": [
      {"type": "page", "id": "p1", "name": "Main",
       "groups": {"a": {"id": "g1", "interlock": true}, "b": {"id": "g2", "interlock": true}},
       "elements": [
         {"type": "button", "id": "t1", "name": "Toggle", "props": {"markAsToggle": true}},
         {"type": "button", "id": "t2", "name": "Toggle2", "props": {"markAsToggle": true, "uiState": "Pressed"}},
         {"type": "button", "id": "b1", "name": "B1", "groupId": "g1"},
         {"type": "button", "id": "b2", "name": "B2", "groupId": "g1"},
         {"type": "button", "id": "b3", "name": "B3", "groupId": "g1"},
         {"type": "button", "id": "tb", "name": "TB", "groupId": "g2", "props": {"markAsToggle": true}},
         {"type": "button", "id": "tb2", "name": "TB2", "groupId": "g2"},
         {"type": "slider", "id": "s1", "name": "Slider"},
         {"type": "gauge", "id": "ga", "name": "Gauge"},
         {"type": "frame", "id": "f1", "name": "Frame1", "frameProps": {}, "props": {"overlay_page_id": "ov1"}},
         {"type": "frame", "id": "f2", "name": "Frame2", "frameProps": {}},
         {"type": "frame", "id": "f3", "name": "Frame3", "frameProps": {}},
         {"type": "frame", "id": "hf", "name": "HiddenFrame", "frameProps": {"displayType": "hiddenType"},
          "props": {"overlay_page_id": "ov1"}},
         {"type": "advancedbutton", "id": "ab1",
          "props": {"hideFrameId": "f2", "openFrameId": "f1", "linkToSaveData": {"targetId": "Popup", "frameId": "f3"}}},
         {"type": "advancedbutton", "id": "ab2",
          "props": {"hideFrameId": "f2", "openFrameId": "f1", "linkToSaveData": {"targetId": "Second"}}},
         {"type": "advancedbutton", "id": "ab3",
          "props": {"hideFrameId": "f2", "linkToSaveData": {"targetId": "NoSuch", "frameId": "f3"}}},
         {"type": "advancedbutton", "id": "ab4",
          "props": {"markAsToggle": true, "linkToSaveData": {"targetId": "p2"}}},
         {"type": "advancedbutton", "id": "ab5",
          "props": {"hideFrameId": "hf", "openFrameId": "hf", "linkToSaveData": {"targetId": "Popup", "frameId": "hf"}}},
         {"type": "label", "id": "l1", "name": "Lamp"},
         {"type": "label", "id": "l2", "name": "Lamp"},
         {"type": "label", "id": "l3", "name": "Lamp"}
       ]},
      {"type": "page", "id": "p2", "name": "Second"},
      {"type": "label", "id": "loose", "name": "Loose"}
    ],
    "overlayPages": [{"id": "ov1", "name": "Popup", "elements": [{"type": "label", "id": "oe", "name": "InPopup"}]}]
  }},
  "L": {"handset": {"elements": [{"type": "button", "id": "x", "props": {"markAsToggle": true}}]}}
})";

// Expected feedback command; key defaults to the empty text because commands without a key carry
// state_key "".
inline Json cmd(const std::string& handset, const std::string& view, const std::string& page, const std::string& prop,
                Json value, const std::string& key = "") {
  return Json{{"handset_id", handset}, {"view_id", view},  {"page_id", page},
              {"property_name", prop}, {"new_value", value}, {"state_key", key}};
}

// Expected delta message wrapping a JSON array of commands.
inline Json delta(const std::string& handset, Json commands) {
  return Json{{"type", "handset_delta_message"}, {"handset_id", handset}, {"deltas", commands}};
}

// Expected navigation to one page by id.
inline Json nav(const std::string& handset, const std::string& page) {
  return Json{{"type", "handset_navigation_message"},
              {"handset_id", handset},
              {"navigation_action", {{"nav_type", "specific_page"}, {"page_id", page}, {"type", "navigation"}}}};
}

// Each test gets a fresh model and engine seeded from kEntries and kLayouts.
class EngineTest : public ::testing::Test {
 protected:
  // model is declared before engine, so it is built before engine dereferences it.
  EngineTest() : model(make_model(kEntries, kLayouts)), engine(*model) {}

  // The stored value, or a marker string when absent.
  Json stored(const std::string& type, const std::string& element, const std::string& handset = "H") const {
    // A null pointer means no value is stored for that handset, type and element.
    const auto* s = engine.state.get_state(handset, type, element);
    // The marker is a JSON string so tests can compare absent and present values with one
    // EXPECT_EQ.
    return s ? s->value : Json("<absent>");
  }

  std::shared_ptr<const handset::HandsetManager> model;
  EventHandler engine;
};

}  // namespace pelmora::event::testing

namespace pelmora::event::testing {

// Exact comparison: same text, so key order and number kinds count.
// Taken by value so that text({m}) builds a one-element array, not a copy of m.
inline std::string text(Json v) { return json::dump(v); }
// Dumps the vector as one JSON array, so the whole list compares at once.
inline std::string text_list(const std::vector<Json>& v) { return json::dump(Json(v)); }
// A panel message as the panels read it.
inline Json doc(const PanelMessage& m) { return json::parse(panel_message_text(m)).value(); }
inline std::string text_of(const PanelMessage& m) { return panel_message_text(m); }
// Each message is reparsed from its panel text, so the comparison covers the exact text the panels
// receive, dumped in the same form as the builders above.
inline std::string text_list(const std::vector<PanelMessage>& v) {
  Json list = Json::array();
  for (const PanelMessage& m : v) list.push_back(doc(m));
  return json::dump(list);
}

// A feedback command's text as it is written, checked against the text of
// its JSON form.
inline std::string written(const state::Feedback& f) {
  // Writes the command through its own writer, so every caller also checks that writer against the
  // dump of to_json.
  std::string out;
  f.write(out);
  EXPECT_EQ(out, json::dump(f.to_json()));
  // Returns the writer's text, which the expectation just proved equal to the dump.
  return out;
}
inline std::string written_list(const std::vector<state::Feedback>& v) {
  std::string out = "[";
  // out holds only "[" until the first item, so the comma goes before every item but the first.
  for (const auto& f : v) out += (out.size() > 1 ? "," : "") + written(f);
  return out + "]";
}

}  // namespace pelmora::event::testing

/*
 * Tests how feedback commands and panel messages become text. feedback_command shapes property,
 * value and key per state type, and the message builders and DeltaText produce identical bytes.
 * snapshot_for_handset replays stored state, and the panel push helpers apply or skip the delta
 * filter. Most checks go through written, which also compares each command's own writer with the
 * JSON dump.
 */
#include "event/state/feedback.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "engine_fixture.h"
#include "event/messages.h"
#include "event/panel/feedback.h"

namespace pelmora::event {
namespace {

using json::Json;
using testing::cmd;
using testing::text;
using testing::written;

TEST(FeedbackCommandTest, ShapesByStateType) {
  struct Case {
    const char* type;
    Json value;
    std::optional<std::string> key;
    Json want;  // property_name, new_value, state_key
  };
  Json obj = Json::parse(R"({"property_name": "text", "new_value": [1], "other": 1})");
  // list, webUrl, reload and overlay_page_id drop the key; list aliases become listItems;
  // removeListItems always sends the empty text; advancedButton unpacks property_name and
  // new_value from an object, using the empty text for a non-text name, null for a missing value,
  // and the whole value when it is not an object.
  Case cases[] = {
      {"list", Json::array({"a"}), "k", {"list", {"a"}, ""}},
      {"webUrl", "http://x", "k", {"webUrl", "http://x", ""}},
      {"reload", true, "k", {"reload", true, ""}},
      {"overlay_page_id", nullptr, "k", {"overlay_page_id", nullptr, ""}},
      {"listItems", Json::array({1}), "k", {"listItems", {1}, "k"}},
      {"listbox", 1, std::nullopt, {"listItems", 1, ""}},
      {"list_items", 1, "k", {"listItems", 1, "k"}},
      {"listBox", 1, "k", {"listBox", 1, "k"}},
      {"removeListItems", 5, "k", {"removeListItems", "", "k"}},
      {"remove_list_items", Json::array({1}), std::nullopt, {"removeListItems", "", ""}},
      {"advancedButton", obj, "k", {"text", {1}, "k"}},
      {"advancedButton", Json::parse(R"({"property_name": 3, "new_value": 1})"), std::nullopt, {"", 1, ""}},
      {"advancedButton", Json::parse(R"({"property_name": "p"})"), std::nullopt, {"p", nullptr, ""}},
      {"advancedButton", "plain", std::nullopt, {"", "plain", ""}},
      {"custom_Type", 1.5, "", {"custom_Type", 1.5, ""}},
      {"text", "hi", "key", {"text", "hi", "key"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(written(state::feedback_command("h", c.type, "e", c.value, c.key, "p")),
              text(cmd("h", "e", "p", c.want[0], c.want[1], c.want[2])))
        << c.type;
  }
  // No page: "page_id" is the empty string.
  EXPECT_EQ(state::feedback_command("h", "text", "e", 1, std::nullopt, std::nullopt).page_id, "");
  // Written text escapes what the JSON text escapes.
  written(state::feedback_command("h\"\n\xc3\xa9", "text", "e\\", Json::parse(R"({"b":[1.5,null],"a":"\u00e9"})"),
                                  "k\t", "p\x01"));
}

// dump writes object keys in ascending order, so the expected texts list them alphabetically.
TEST(MessagesTest, ExactTextWithKeysAscending) {
  EXPECT_EQ(json::dump(navigation_message("h", "p")),
            R"({"handset_id":"h","navigation_action":{"nav_type":"specific_page","page_id":"p","type":"navigation"},"type":"handset_navigation_message"})");
  EXPECT_EQ(json::dump(delta_message("h", {})), R"({"deltas":[],"handset_id":"h","type":"handset_delta_message"})");
  EXPECT_EQ(json::dump(delta_message("h", {state::feedback_command("h", "text", "e", "v", "k", "p")})),
            R"({"deltas":[{"handset_id":"h","new_value":"v","page_id":"p","property_name":"text","state_key":"k","view_id":"e"}],"handset_id":"h","type":"handset_delta_message"})");
  // No commands gives no delta message at all.
  EXPECT_FALSE(panel::delta_message_if_any("h", {}));

  // Written command by command (as text or as a value), the same bytes.
  const state::Feedback a = state::feedback_command("h", "text", "e", "v", "k", "p");
  const state::Feedback b = state::feedback_command("h", "value", "f", 2, std::nullopt, std::nullopt);
  // The second handset id has non-ASCII text and quotes, to check that finish escapes it like
  // dump.
  for (const char* handset : {"h", "caf\xc3\xa9 \"1\""}) {
    DeltaText delta;
    // add accepts a command or its JSON form; both must produce the same bytes.
    delta.add(a);
    delta.add(b.to_json());
    EXPECT_EQ(std::move(delta).finish(handset), json::dump(delta_message(handset, {a, b})));
    EXPECT_EQ(DeltaText().finish(handset), json::dump(delta_message(handset, {})));
    // A panel message of commands reads as the same delta message.
    EXPECT_EQ(panel_message_text(PanelDelta{handset, {a, b}}), json::dump(delta_message(handset, {a, b})));
  }
  const Json nav = navigation_message("h", "p");
  EXPECT_EQ(panel_message_text(nav), json::dump(nav));
  EXPECT_EQ(PanelMessage(nav).type(), "handset_navigation_message");
  EXPECT_EQ(PanelMessage(PanelDelta{"h", {}}).type(), "handset_delta_message");
  // A non-text type reads as the empty text.
  EXPECT_EQ(PanelMessage(Json{{"type", 3}}).type(), "");
}

TEST(SnapshotTest, ReplaysEveryStoredValue) {
  state::StateManager s;
  s.init_handset("h");
  handset::StringMap<std::string> pages{{"a", "p1"}};
  // A handset with only its initial state has no page to report and no commands.
  auto empty = state::snapshot_for_handset(s, "h", pages);
  EXPECT_FALSE(empty.page);
  EXPECT_TRUE(empty.commands.empty());

  // Navigation gives the page; every other stored value becomes one command, with its page from
  // the pages map and the empty page for elements not in it.
  s.update_state("h", "navigation", "", Json("p1"), std::nullopt);
  s.update_state("h", "value", "a", Json(42), std::nullopt);
  s.update_state("h", "removeListItems", "b", Json(1), "k");
  s.update_state("h", "myType", "c", Json("x"), std::nullopt);
  auto snap = state::snapshot_for_handset(s, "h", pages);
  EXPECT_EQ(snap.page, "p1");
  std::vector<std::string> got;
  for (const auto& c : snap.commands) got.push_back(written(c));
  // The sort makes only the set of commands count, not their order.
  std::sort(got.begin(), got.end());
  std::vector<std::string> want = {text(cmd("h", "a", "p1", "value", 42)), text(cmd("h", "b", "", "removeListItems", "", "k")),
                                   text(cmd("h", "c", "", "myType", "x"))};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_FALSE(state::snapshot_for_handset(s, "unknown", pages).page);
}

using PushTest = testing::EngineTest;

// if_changed adds a command only for a changed value, always adds one for any write, even one
// refused for its type, and bypass_delta_filter makes if_changed add one too; the page comes from
// element_page, which maps overlay elements to their overlay.
TEST_F(PushTest, AlwaysAndIfChanged) {
  std::vector<state::Feedback> out;
  panel::push_state_delta_if_changed(engine, "H", "text", "oe", "a", out);
  panel::push_state_delta_if_changed(engine, "H", "text", "oe", "a", out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(written(out[0]), text(cmd("H", "oe", "ov1", "text", "a")));
  panel::push_state_delta_always(engine, "H", "text", "oe", "a", out);
  EXPECT_EQ(out.size(), 2u);
  // A refused write still reports in the always variant.
  panel::push_state_delta_always(engine, "H", "bad-type", "nope", 1, out);
  EXPECT_EQ(out.size(), 3u);
  engine.state.bypass_delta_filter = true;
  panel::push_state_delta_if_changed(engine, "H", "text", "oe", "a", out);
  EXPECT_EQ(out.size(), 4u);
  const std::string* page = engine.handsets.element_page("H", "oe");
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(*page, "ov1");
  // An element outside every page and overlay has no page.
  EXPECT_EQ(engine.handsets.element_page("H", "loose"), nullptr);
}

}  // namespace
}  // namespace pelmora::event

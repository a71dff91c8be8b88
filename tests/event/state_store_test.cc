/*
 * Tests for the state store, covering six things. Type names are validated and a few are
 * recognised as built-in. update_state reports whether a write changed anything. The "navigation"
 * type writes the handset's active page instead of an ordinary state. Refused writes leave the
 * handset unknown, and each handset has a budget of 128 custom types. get_all_states has a fixed
 * JSON shape. clear_for_handsets and clear_all reset the store. Each test builds its own
 * StateManager; only the reset test takes one from an EventHandler over the fixture model, so that
 * handsets have initial states to return to.
 */
#include "event/state/model.h"

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "logging/log.h"

namespace pelmora::event::state {
namespace {

using json::Json;
using event::testing::text;

TEST(StateTypeTest, PatternAndBuiltins) {
  struct Case {
    std::string type;
    bool valid;
  };
  // A valid type is 1 to 64 characters of ASCII letters, digits or underscore, in either case, so
  // 64 characters pass and 65 fail. A hyphen, a space, a non-ASCII letter or a trailing newline
  // fails.
  Case cases[] = {{"", false},         {"a-b", false},           {"a b", false}, {std::string(65, 'a'), false},
                  {"é", false},        {std::string(64, 'z'), true}, {"A_9z", true}, {"Navigation", true},
                  {"list\n", false}};
  for (const auto& c : cases) EXPECT_EQ(is_valid_state_type(c.type), c.valid) << c.type;
  EXPECT_TRUE(is_builtin_state_type("overlay_page_id"));
  EXPECT_TRUE(is_builtin_state_type("removeListItems"));
  // "navigation" is handled specially by update_state but is not reported built-in, and the
  // lowercase "uistate" is not matched either.
  EXPECT_FALSE(is_builtin_state_type("navigation"));
  EXPECT_FALSE(is_builtin_state_type("listbox"));
  EXPECT_FALSE(is_builtin_state_type("uistate"));
}

TEST(UpdateStateTest, ChangeDetectionSequence) {
  // Each step writes to the same element; `changed` is the expected result.
  struct Step {
    Json value;
    std::optional<std::string> key;
    bool changed;
  };
  // Read top to bottom, the steps show what counts as a change. Integer 1 against 1.0 differs, but
  // signed against unsigned 1 does not. A missing key against an empty key differs. Object member
  // order is ignored, but 2 against 2.0 inside an array counts.
  Step steps[] = {
      {Json(1), std::nullopt, true},   // first write
      {Json(1), std::nullopt, false},  // same
      {Json(1u), std::nullopt, false}, // unsigned of the same value
      {Json(1.0), std::nullopt, true}, // float differs from integer
      {Json(1.0), "", true},           // empty key differs from no key
      {Json(1.0), "", false},
      {Json(1.0), "k", true},
      {Json::parse(R"({"a": 1, "b": [1, 2]})"), "k", true},
      {Json::parse(R"({"b": [1, 2], "a": 1})"), "k", false},  // member order does not matter
      {Json::parse(R"({"b": [1, 2.0], "a": 1})"), "k", true},
      {Json(nullptr), "k", true},
      {Json(nullptr), "k", false},
  };
  // Each step writes handset "h", type "text", element "e", and the stored value carries over to
  // the next step.
  StateManager s;
  for (size_t i = 0; i < std::size(steps); ++i)
    EXPECT_EQ(s.update_state("h", "text", "e", steps[i].value, steps[i].key), steps[i].changed) << "step " << i;
  s.bypass_delta_filter = true;
  // The same null with key "k" was reported unchanged in the last step; with the filter bypassed
  // it reports a change.
  EXPECT_TRUE(s.update_state("h", "text", "e", Json(nullptr), "k"));
}

TEST(UpdateStateTest, NavigationWritesTheActivePage) {
  StateManager s;
  s.bypass_delta_filter = true;  // not consulted for navigation
  // The element id is ignored. The handset starts with an empty active page, so writing "" reports
  // no change.
  EXPECT_FALSE(s.update_state("h", "navigation", "active_page", Json(""), std::nullopt));
  EXPECT_EQ(text(s.get_all_states("h")), R"({"navigation":""})");
  EXPECT_TRUE(s.update_state("h", "navigation", "x", Json("p1"), "ignored"));
  EXPECT_FALSE(s.update_state("h", "navigation", "x", Json("p1"), std::nullopt));
  // A non-string value reports a change from "p1" but leaves the active page empty, as the next
  // line checks.
  EXPECT_TRUE(s.update_state("h", "navigation", "x", Json(5), std::nullopt));
  EXPECT_EQ(s.active_pages.at("h"), "");
  // Null reports no change because the page is already empty.
  EXPECT_FALSE(s.update_state("h", "navigation", "x", Json(nullptr), std::nullopt));
  // The active page is never kept in states, so the "navigation" member printed by get_all_states
  // comes from active_pages.
  EXPECT_EQ(s.states.at("h").count("navigation"), 0u);
  // Spelled with a capital it is an ordinary custom state.
  EXPECT_TRUE(s.update_state("h", "Navigation", "x", Json("p1"), std::nullopt));
  EXPECT_EQ(s.active_pages.at("h"), "");
}

TEST(UpdateStateTest, RefusedWritesLeaveUnknownHandsetsUnknown) {
  logging::init("warn");
  StateManager s;
  ::testing::internal::CaptureStdout();
  // The refusal is logged at warn level to stdout, which is why stdout is captured.
  EXPECT_FALSE(s.update_state("h", "bad type", "e", Json(1), std::nullopt));
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("rejecting invalid state type"), std::string::npos) << log;
  EXPECT_TRUE(s.states.empty());
  // An unknown handset prints as "{}", without the "navigation" member that a known handset always
  // has.
  EXPECT_EQ(text(s.get_all_states("h")), "{}");
  EXPECT_EQ(s.get_state("h", "bad type", "e"), nullptr);
  // An accepted write creates the handset with an empty active page.
  EXPECT_TRUE(s.update_state("h", "text", "e", Json(1), std::nullopt));
  EXPECT_EQ(text(s.get_all_states("h")), R"({"navigation":"","text":{"e":1}})");
}

TEST(UpdateStateTest, CustomStateBudgetPerHandset) {
  logging::init("warn");
  StateManager s;
  // 128 distinct custom types fill the budget of handset "h".
  for (int i = 0; i < 128; ++i)
    ASSERT_TRUE(s.update_state("h", "custom" + std::to_string(i), "e", Json(i), std::nullopt)) << i;
  ::testing::internal::CaptureStdout();
  // The 129th custom type is refused, and the log names the limit of 128.
  EXPECT_FALSE(s.update_state("h", "custom128", "e", Json(1), std::nullopt));
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("rejecting state type because custom state budget is exhausted"), std::string::npos) << log;
  EXPECT_NE(log.find("128"), std::string::npos) << log;
  EXPECT_EQ(s.get_state("h", "custom128", "e"), nullptr);
  // Existing custom types, built-in types and other handsets still work.
  EXPECT_TRUE(s.update_state("h", "custom5", "e2", Json(1), std::nullopt));
  EXPECT_TRUE(s.update_state("h", "backgroundColor", "e", Json("red"), std::nullopt));
  EXPECT_TRUE(s.update_state("other", "custom128", "e", Json(1), std::nullopt));
}

TEST(GetAllStatesTest, WireShape) {
  StateManager s;
  s.init_handset("h");
  // operator[] creates an empty "uiState" type, which prints as {}.
  s.states.at("h")["uiState"];  // a state type without elements
  s.update_state("h", "text", "b", Json("plain"), std::nullopt);
  s.update_state("h", "text", "a", Json(2), "");
  s.update_state("h", "listItems", "l", Json::array({1}), "k1");
  // Members are printed in sorted order. An element written with a key, even an empty one, prints
  // as an object of state_key and value; without a key it prints as the bare value.
  EXPECT_EQ(text(s.get_all_states("h")),
            R"({"listItems":{"l":{"state_key":"k1","value":[1]}},"navigation":"","text":{"a":{"state_key":"","value":2},"b":"plain"},"uiState":{}})");
}

TEST(ResetTest, ClearForHandsetsAndClearAll) {
  auto model = event::testing::make_model(event::testing::kEntries, event::testing::kLayouts);
  EventHandler engine(*model);
  StateManager& s = engine.state;
  s.update_state("H", "uiState", "t1", Json("pressed"), std::nullopt);
  s.update_state("H", "text", "l1", Json("x"), std::nullopt);
  s.update_state("H", "navigation", "", Json("p1"), std::nullopt);
  s.update_state("L", "text", "x", Json("y"), std::nullopt);  // gives "L" an active page
  s.update_state("new", "text", "e", Json(1), std::nullopt);
  s.update_state("new2", "text", "e", Json(1), std::nullopt);

  // "H" returns to its initial states from the model, dropping "text" and the written page. "new"
  // has no initial state and prints like an unknown handset. "unknown" is passed without error,
  // and "new2" and "L" are left alone.
  s.clear_for_handsets(std::vector<std::string>{"H", "new", "unknown"});
  EXPECT_EQ(text(s.get_all_states("H")), text(Json::parse(R"({"navigation": "", "uiState":
      {"t1": "default", "t2": "pressed", "b1": "default", "b2": "default", "b3": "default",
       "tb": "default", "tb2": "default", "ab4": "default"}})")));
  EXPECT_EQ(text(s.get_all_states("new")), "{}");
  EXPECT_EQ(s.states.count("new2"), 1u);
  EXPECT_EQ(s.active_pages.count("L"), 1u);

  // clear_all replaces both maps with their initial copies, dropping every handset the model did
  // not start with.
  s.clear_all();
  EXPECT_EQ(s.states, s.initial_states);
  EXPECT_EQ(s.active_pages, s.initial_active_pages);
  EXPECT_EQ(s.states.count("new2"), 0u);
  EXPECT_EQ(s.active_pages.count("L"), 0u);
}

}  // namespace
}  // namespace pelmora::event::state

/*
 * Tests gesture and navigation handling on the shared fixture model. Creating an engine seeds
 * uiState for toggles and interlock members. handle_panel_event then flips toggles, selects
 * interlock members and caches slider and gauge values without messages. It also hides popup
 * frames on backdrop taps and runs advanced buttons' navigation, hide, open and overlay links,
 * while process_navigation accepts only real pages. Each result is compared as exact message text.
 */
#include "event/gesture.h"

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "event/navigation.h"
#include "logging/log.h"

namespace pelmora::event::testing {
namespace {

using Gesture = EngineTest;

// Toggles and interlock members start at "default" and the declared "Pressed" is stored
// lowercased, while the slider gets nothing; the listed handset H starts on the empty page.
TEST_F(Gesture, CreationSeedsListedAndLayoutOnlyHandsets) {
  EXPECT_EQ(stored("uiState", "t1"), "default");
  EXPECT_EQ(stored("uiState", "t2"), "pressed");
  EXPECT_EQ(stored("uiState", "b1"), "default");
  EXPECT_EQ(stored("uiState", "s1"), "<absent>");
  EXPECT_EQ(engine.state.active_pages.at("H"), "");
  // Only in the layouts file: a "uiState" table but no active page.
  EXPECT_EQ(stored("uiState", "x", "L"), "default");
  EXPECT_EQ(engine.state.active_pages.count("L"), 0u);
  // H and L give two seeded handsets.
  EXPECT_EQ(engine.state.initial_states.size(), 2u);
  // A listed handset with no toggles still gets its (empty) "uiState" table.
  auto m = make_model(R"([{"id": "E", "name": "e"}])", R"({"E": {"handset": {}}})");
  EventHandler e(*m);
  // The empty active page shows up as the navigation entry.
  EXPECT_EQ(text(e.state.get_all_states("E")), R"({"navigation":"","uiState":{}})");
}

TEST_F(Gesture, UnknownElementOrHandsetChangesNothing) {
  // An unknown element on a known handset and a known element on an unknown handset.
  for (auto [handset, element] : {std::pair{"H", "nope"}, std::pair{"nope", "t1"}}) {
    auto r = handle_panel_event(engine, handset, element, "tap", Json(1));
    EXPECT_TRUE(r.messages.empty());
    EXPECT_FALSE(r.new_ui_state);
  }
  EXPECT_EQ(engine.state.states, engine.state.initial_states);
}

// Each tap flips between "pressed" and "default" and reports both a delta and the new state.
TEST_F(Gesture, ToggleTapsFlipAndReportNewUiState) {
  auto r = handle_panel_event(engine, "H", "t1", "tap", std::nullopt);
  EXPECT_EQ(text_list(r.messages), text({delta("H", {cmd("H", "t1", "p1", "uiState", "pressed")})}));
  EXPECT_EQ(r.new_ui_state, "pressed");
  r = handle_panel_event(engine, "H", "t1", "tap", std::nullopt);
  EXPECT_EQ(text_list(r.messages), text({delta("H", {cmd("H", "t1", "p1", "uiState", "default")})}));
  EXPECT_EQ(r.new_ui_state, "default");

  // Declared "pressed": first tap goes to the off value "default".
  r = handle_panel_event(engine, "H", "t2", "tap", std::nullopt);
  EXPECT_EQ(r.new_ui_state, "default");
  r = handle_panel_event(engine, "H", "t2", "tap", std::nullopt);
  EXPECT_EQ(r.new_ui_state, "pressed");

  // Any gesture flips, only "tap" reports the new state.
  r = handle_panel_event(engine, "H", "t1", "slide_begin", Json(3));
  EXPECT_EQ(r.messages.size(), 1u);
  EXPECT_FALSE(r.new_ui_state);
  // t1 was "default" after two taps, so slide_begin turned it back to "pressed".
  EXPECT_EQ(stored("uiState", "t1"), "pressed");
}

// Anything other than exactly "pressed" counts as off, so each of these taps gives "pressed".
TEST_F(Gesture, ToggleWithOddStoredValueGoesToPressed) {
  for (Json odd : {Json("PRESSED"), Json(1), Json(nullptr)}) {
    engine.state.update_state("H", "uiState", "t1", odd, std::nullopt);
    auto r = handle_panel_event(engine, "H", "t1", "tap", std::nullopt);
    EXPECT_EQ(r.new_ui_state, "pressed") << odd;
  }
}

// Plain members report no new_ui_state; members already at "default" are not resent.
TEST_F(Gesture, InterlockSelection) {
  auto r = handle_panel_event(engine, "H", "b2", "tap", std::nullopt);
  EXPECT_EQ(text_list(r.messages), text({delta("H", {cmd("H", "b2", "p1", "uiState", "selected")})}));
  EXPECT_FALSE(r.new_ui_state);
  // Commands come in layout order, b2 before b3, whichever member was tapped.
  r = handle_panel_event(engine, "H", "b3", "tap", std::nullopt);
  EXPECT_EQ(text_list(r.messages), text({delta("H", {cmd("H", "b2", "p1", "uiState", "default"),
                                                cmd("H", "b3", "p1", "uiState", "selected")})}));
  // Non-toggle member already selected: stays, nothing to report.
  r = handle_panel_event(engine, "H", "b3", "tap", std::nullopt);
  EXPECT_TRUE(r.messages.empty());
  engine.state.bypass_delta_filter = true;
  // With the filter bypassed, the unchanged tap resends all three members of g1.
  r = handle_panel_event(engine, "H", "b3", "tap", std::nullopt);
  ASSERT_EQ(r.messages.size(), 1u);
  EXPECT_EQ(doc(r.messages[0])["deltas"].size(), 3u);
}

// A toggle member deselects like a toggle when tapped again, and the other member stays at
// "default".
TEST_F(Gesture, SelectedToggleMemberSwitchesOffAlone) {
  handle_panel_event(engine, "H", "tb", "tap", std::nullopt);
  EXPECT_EQ(stored("uiState", "tb"), "selected");
  handle_panel_event(engine, "H", "tb2", "tap", std::nullopt);
  EXPECT_EQ(stored("uiState", "tb"), "default");
  handle_panel_event(engine, "H", "tb", "tap", std::nullopt);
  auto r = handle_panel_event(engine, "H", "tb", "tap", std::nullopt);
  EXPECT_EQ(text_list(r.messages), text({delta("H", {cmd("H", "tb", "p1", "uiState", "default")})}));
  EXPECT_EQ(stored("uiState", "tb2"), "default");
}

// Sliders take value_changed and slide_ gestures, gauges only gauge_-prefixed ones, matched in
// exact letter case; an absent value stores nothing, a present null is stored, and no case sends a
// message.
TEST_F(Gesture, SliderAndGaugeValuesAreCachedSilently) {
  struct Case {
    const char* element;
    const char* gesture;
    std::optional<Json> value;
    Json want;
  };
  Case cases[] = {
      {"s1", "value_changed", Json(42), Json(42)},
      {"s1", "slide_end", Json(nullptr), Json(nullptr)},  // present null is a value
      {"s1", "slide_begin", std::nullopt, Json("<absent>")},
      {"s1", "gauge_value_changed", Json(1), Json("<absent>")},
      {"ga", "value_changed", Json(1), Json("<absent>")},
      {"ga", "gauge_slide_begin", Json(2.5), Json(2.5)},
      {"ga", "Gauge_value_changed", Json(7), Json("<absent>")},
  };
  for (const auto& c : cases) {
    // A fresh engine per case, so an earlier case's value cannot be read back.
    EventHandler fresh(*model);
    auto r = handle_panel_event(fresh, "H", c.element, c.gesture, c.value);
    EXPECT_TRUE(r.messages.empty()) << c.element << " " << c.gesture;
    const auto* s = fresh.state.get_state("H", "value", c.element);
    EXPECT_EQ(s ? text(s->value) : "\"<absent>\"", text(c.want)) << c.element << " " << c.gesture;
  }
}

// Without a tracked overlay the tap does nothing; with one, it hides the frame once, and a repeat
// finds it hidden.
TEST_F(Gesture, BackdropTapHidesTrackedPopupOnce) {
  EXPECT_TRUE(handle_panel_event(engine, "H", "f3", "backdrop_tap", std::nullopt).messages.empty());
  engine.state.update_state("H", "overlay_page_id", "f3", Json("ov1"), std::nullopt);
  auto r = handle_panel_event(engine, "H", "f3", "backdrop_tap", std::nullopt);
  EXPECT_EQ(text_list(r.messages), text({delta("H", {cmd("H", "f3", "p1", "hidden", true)})}));
  EXPECT_TRUE(handle_panel_event(engine, "H", "f3", "backdrop_tap", std::nullopt).messages.empty());
  // A stored "hidden" that is not the boolean true counts as not hidden.
  engine.state.update_state("H", "hidden", "f2", Json("true"), std::nullopt);
  EXPECT_EQ(handle_panel_event(engine, "H", "f2", "backdrop_tap", std::nullopt).messages.size(), 1u);
}

// ab1 hides f2, shows f1's declared overlay ov1 on f1 and links Popup into f3, all in one delta in
// that order.
TEST_F(Gesture, AdvancedButtonHideOpenAndOverlayLinkInOneDelta) {
  auto r = handle_panel_event(engine, "H", "ab1", "tap", std::nullopt);
  EXPECT_EQ(text_list(r.messages), text({delta("H", {cmd("H", "f2", "p1", "hidden", true),
                                                cmd("H", "f1", "p1", "overlay_page_id", "ov1"),
                                                cmd("H", "f3", "p1", "overlay_page_id", "ov1")})}));
  // Reported again although nothing changed.
  EXPECT_EQ(text_list(handle_panel_event(engine, "H", "ab1", "tap", std::nullopt).messages), text_list(r.messages));
}

TEST_F(Gesture, AdvancedButtonPageLinkComesFirst) {
  // An empty gesture still runs the button; navigation comes first, then the frame delta, and the
  // active page moves to p2.
  auto r = handle_panel_event(engine, "H", "ab2", "", std::nullopt);
  EXPECT_EQ(text_list(r.messages), text({nav("H", "p2"), delta("H", {cmd("H", "f2", "p1", "hidden", true),
                                                                 cmd("H", "f1", "p1", "overlay_page_id", "ov1")})}));
  EXPECT_EQ(engine.state.active_pages.at("H"), "p2");
}

TEST_F(Gesture, AdvancedToggleButtonNavigatesThenToggles) {
  auto r = handle_panel_event(engine, "H", "ab4", "tap", std::nullopt);
  // ab4 links to page p2 and is also a toggle, so the navigation precedes its toggle delta.
  EXPECT_EQ(text_list(r.messages), text({nav("H", "p2"), delta("H", {cmd("H", "ab4", "p1", "uiState", "pressed")})}));
  EXPECT_EQ(r.new_ui_state, "pressed");
}

TEST_F(Gesture, AdvancedButtonUnknownOverlayAndUntouchedHiddenFrames) {
  logging::init("warn");
  ::testing::internal::CaptureStdout();
  // NoSuch names no overlay, so the link is logged and skipped while the hide of f2 still goes
  // out.
  auto r = handle_panel_event(engine, "H", "ab3", "tap", std::nullopt);
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("rejecting advanced-button overlay navigation to unknown overlay"), std::string::npos) << log;
  EXPECT_EQ(text_list(r.messages), text({delta("H", {cmd("H", "f2", "p1", "hidden", true)})}));
  EXPECT_EQ(stored("overlay_page_id", "f3"), "<absent>");

  // Hidden frame never shown: hide skipped; open and overlay link never apply to it.
  EXPECT_TRUE(handle_panel_event(engine, "H", "ab5", "tap", std::nullopt).messages.empty());
  // Once hf has an overlay stored, the hide applies to it.
  engine.state.update_state("H", "overlay_page_id", "hf", Json("ov1"), std::nullopt);
  r = handle_panel_event(engine, "H", "ab5", "tap", std::nullopt);
  EXPECT_EQ(text_list(r.messages), text({delta("H", {cmd("H", "hf", "p1", "hidden", true)})}));
}

TEST_F(Gesture, ProcessNavigation) {
  // A page resolves by name or id, and navigating again to the current page still yields a
  // message.
  EXPECT_EQ(text(*process_navigation(engine, "H", "Second")), text(nav("H", "p2")));
  EXPECT_EQ(text(*process_navigation(engine, "H", "p1")), text(nav("H", "p1")));
  EXPECT_EQ(text(*process_navigation(engine, "H", "p1")), text(nav("H", "p1")));
  EXPECT_EQ(engine.state.active_pages.at("H"), "p1");

  logging::init("warn");
  // Rejected: the empty id, an element id, an overlay id, a handset without pages and an unknown
  // handset, each logged.
  for (auto [handset, page] : {std::pair{"H", ""}, std::pair{"H", "loose"}, std::pair{"H", "ov1"},
                               std::pair{"L", "x"}, std::pair{"nope", "p1"}}) {
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(process_navigation(engine, handset, page)) << handset << " " << page;
    std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("rejecting navigation to unknown page"), std::string::npos) << log;
  }
  // Rejections leave the active page alone and create no entry for an unknown handset.
  EXPECT_EQ(engine.state.active_pages.at("H"), "p1");
  EXPECT_EQ(engine.state.active_pages.count("nope"), 0u);
}

}  // namespace
}  // namespace pelmora::event::testing

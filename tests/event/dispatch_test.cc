/*
 * Tests the name-based state dispatch on the shared fixture model. apply_panel_state_event writes
 * one state type to every element with a given name and skips unchanged values unless
 * bypass_delta_filter is set. It also turns "selected" on an interlock member into a group
 * selection. apply_panel_overlay_event points named frames at an overlay, logging unknown frames
 * and overlays. Table tests cover canonicalize_name and normalize_data_shape.
 */
#include "event/dispatch.h"

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "event/canonical.h"
#include "logging/log.h"

namespace pelmora::event::testing {
namespace {

using Dispatch = EngineTest;

// Uses handset "H", and passes the same value both as the value that decides selection and as the
// value stored.
std::vector<state::Feedback> set_state(EventHandler& e, const std::string& name, const std::string& type,
                                       const Json& value, std::optional<std::string> key = std::nullopt) {
  return apply_panel_state_event(e, "H", name, type, value, key, value);
}

// The three Lamp labels come back in layout order; a repeat is filtered out until
// bypass_delta_filter is set.
TEST_F(Dispatch, NameFansOutInWalkOrder) {
  auto out = set_state(engine, "Lamp", "text", "on", "k");
  EXPECT_EQ(written_list(out), text({cmd("H", "l1", "p1", "text", "on", "k"), cmd("H", "l2", "p1", "text", "on", "k"),
                                  cmd("H", "l3", "p1", "text", "on", "k")}));
  EXPECT_TRUE(set_state(engine, "Lamp", "text", "on", "k").empty());
  engine.state.bypass_delta_filter = true;
  EXPECT_EQ(set_state(engine, "Lamp", "text", "on", "k").size(), 3u);
}

// An unknown handset gets no state table, and a refused type leaves every state as seeded.
TEST_F(Dispatch, UnknownNameHandsetOrRefusedTypeGiveNothing) {
  EXPECT_TRUE(set_state(engine, "Nobody", "text", "x").empty());
  EXPECT_TRUE(apply_panel_state_event(engine, "nope", "Lamp", "text", "x", std::nullopt, "x").empty());
  EXPECT_EQ(engine.state.states.count("nope"), 0u);
  EXPECT_TRUE(set_state(engine, "Lamp", "bad-type", "x").empty());
  EXPECT_EQ(engine.state.states, engine.state.initial_states);
}

// Unlike other types, overlay_page_id is reported even when unchanged.
TEST_F(Dispatch, OverlayPageIdStateAlwaysReports) {
  EXPECT_EQ(set_state(engine, "Frame3", "overlay_page_id", "ov1").size(), 1u);
  EXPECT_EQ(set_state(engine, "Frame3", "overlay_page_id", "ov1").size(), 1u);
}

// "x" decides there is no selection, and 7 is the value written.
TEST_F(Dispatch, StoredValueIsWrittenAndValueOnlyDecidesSelection) {
  auto out = apply_panel_state_event(engine, "H", "B1", "uiState", "x", std::nullopt, Json(7));
  EXPECT_EQ(written_list(out), text({cmd("H", "b1", "p1", "uiState", 7)}));
}

TEST_F(Dispatch, InterlockSelectionByName) {
  engine.state.update_state("H", "uiState", "b3", Json("pressed"), std::nullopt);
  // Selecting b2 resets b3 from "pressed"; b1 already holds "default" and is not reported, and the
  // key is dropped.
  auto out = set_state(engine, "B2", "uiState", "selected", "ignored");
  EXPECT_EQ(written_list(out),
            text({cmd("H", "b2", "p1", "uiState", "selected"), cmd("H", "b3", "p1", "uiState", "default")}));
  // Letter case differs: stored like any value, no selection.
  out = set_state(engine, "B1", "uiState", "Selected");
  EXPECT_EQ(written_list(out), text({cmd("H", "b1", "p1", "uiState", "Selected")}));
  EXPECT_EQ(stored("uiState", "b2"), "selected");
  // Not a member: plain write.
  out = set_state(engine, "Lamp", "uiState", "selected");
  EXPECT_EQ(out.size(), 3u);
}

TEST_F(Dispatch, OverlayEvent) {
  // The warnings checked below are expected on captured stdout at warn level.
  logging::init("warn");
  std::vector<std::string> frames = {"Frame1", "nope", "Frame3"};
  ::testing::internal::CaptureStdout();
  // The missing frame is logged with the transport label and skipped; the other two frames are
  // still written.
  auto out = apply_panel_overlay_event(engine, "H", "Popup", frames, "tcp");
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("tcp overlay frame not found"), std::string::npos) << log;
  EXPECT_EQ(written_list(out),
            text({cmd("H", "f1", "p1", "overlay_page_id", "ov1"), cmd("H", "f3", "p1", "overlay_page_id", "ov1")}));
  // Reported again when unchanged.
  EXPECT_EQ(apply_panel_overlay_event(engine, "H", "Popup", frames, "tcp").size(), 2u);

  // The empty overlay clears with null.
  std::vector<std::string> lamps = {"Lamp"};
  // The empty overlay name writes null to every element named Lamp.
  out = apply_panel_overlay_event(engine, "H", "", lamps, "mqtt");
  ASSERT_EQ(out.size(), 3u);
  EXPECT_TRUE(out[0].new_value.is_null());
  EXPECT_EQ(text(stored("overlay_page_id", "l2")), "null");

  // By id instead of name: refused before the frames are looked at.
  ::testing::internal::CaptureStdout();
  // "ov1" is the overlay's id, not its name "Popup", so the overlay lookup fails first.
  EXPECT_TRUE(apply_panel_overlay_event(engine, "H", "ov1", frames, "mqtt").empty());
  log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("mqtt overlay not found"), std::string::npos) << log;
  EXPECT_EQ(log.find("overlay frame not found"), std::string::npos) << log;
}

// Separated words join in camel case, some known names match in any letter case, and other
// unseparated names stay as written.
TEST(CanonicalizeNameTest, Table) {
  std::pair<std::string, std::string> cases[] = {
      {"value_changed", "valueChanged"},
      {"overlay_page_id", "overlayPageId"},
      {"list_box", "listItems"},
      {"LIST_BOX", "listItems"},
      {"list-box", "listBox"},
      {"uistate", "uiState"},
      {"UISTATE", "uiState"},
      {"removeListItems", "removeListItems"},
      {"Text", "Text"},
      {"navigation", "navigation"},
      {"LOUD", "LOUD"},
      {"", ""},
      {"__a--b__", "AB"},
      {"-", ""},
      {"background-COLOR", "backgroundColor"},
      {"straße_ß", "straßeSS"},
      {"ÄRGER_über", "ärgerÜber"},
      {"ΟΔΟΣ_x", "οδοςX"},  // final sigma
      {"WEBURL", "webUrl"},
      {"Ünknown", "Ünknown"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(canonicalize_name(in), want) << in;
  // Bad UTF-8 never crashes.
  EXPECT_FALSE(canonicalize_name("a_\xff\xfe").empty());
}

// The event is canonicalized and state_key becomes key unless key exists, even as null; non-string
// events and non-object values pass unchanged.
TEST(NormalizeDataShapeTest, Table) {
  std::pair<const char*, const char*> cases[] = {
      {R"({"event": "value_changed", "state_key": "k1"})", R"({"event":"valueChanged","key":"k1"})"},
      {R"({"key": "a", "state_key": "b"})", R"({"key":"a"})"},
      {R"({"key": null, "state_key": "b"})", R"({"key":null})"},
      {R"({"state_key": null})", R"({"key":null})"},
      {R"({"event": 5, "other": [1]})", R"({"event":5,"other":[1]})"},
      {R"([{"state_key": 1}])", R"([{"state_key":1}])"},
      {R"("state_key")", R"("state_key")"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(json::dump(normalize_data_shape(Json::parse(in))), want) << in;
}

}  // namespace
}  // namespace pelmora::event::testing

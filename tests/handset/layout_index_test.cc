/*
 * Tests build per-handset lookup tables from one JSON layout document with build_layout_indexes,
 * then check each table: page scopes, overlay names, interlock groups, derived UI states, frames,
 * and which entry wins when ids or names repeat. The fixture parses kLayout again before every
 * test and keeps a pointer to the "H" entry, so tests read HandsetTables fields directly.
 * parse_nav_props is checked on its own. The last test runs HandsetManager queries over the same
 * tables, where an unknown handset id gives a null pointer or nullopt.
 */
#include "handset/layout_index.h"

#include <gtest/gtest.h>

namespace pelmora::handset {
namespace {

using json::Json;

// One handset exercising scopes, groups, frames, overlays and duplicates.
const char* kLayout = R"({
  "H": {"handset": {
    "elements": [
      {"type": "page", "id": "p1", "name": "Main",
       "groups": {"g": {"id": "g1", "interlock": true}, "off": {"id": "g2", "interlock": false},
                  "str": {"id": "g3", "interlock": "true"}, "bad": 5},
       "elements": [
         {"type": "button", "id": "b1", "name": "Btn", "groupId": "g1"},
         {"type": "advancedbutton", "id": "b2", "name": "Btn", "groupId": "g1",
          "props": {"markAsToggle": true, "uiState": "PRESSED", "hideFrameId": "f1"}},
         {"type": "Button", "id": "b3", "groupId": "g1"},
         {"type": "button", "id": "b4", "groupId": "g2", "uiState": "SELECTED"},
         {"type": "button", "id": "b5", "groupId": "g4",
          "groups": {"x": {"id": "g4", "interlock": true}}},
         {"type": "slider", "id": "s1", "props": {"markAsToggle": "true", "uiState": "Ärger"}, "uiState": "ignored"},
         {"type": "text", "id": "t1", "uiState": "Other"},
         {"type": "page", "id": "p2", "name": "Nested",
          "elements": [{"type": "text", "id": "deep"}]},
         {"type": "page", "id": "", "name": "NoId", "elements": [{"id": "in_p1"}]},
         {"type": "frame", "id": "f1", "frameProps": {"displayType": "hiddenType"},
          "props": {"overlay_page_id": "ov1"}},
         {"type": "frame", "id": "f2", "frameProps": {}, "props": {"overlay_page_id": ""}},
         {"type": "frame", "id": "f3", "frameProps": "x"},
         {"type": "label", "id": "dup", "name": "First", "props": {"overlay_page_id": "ovA"}},
         {"type": "label", "id": "dup", "name": "Second"}
       ]},
      {"type": "group", "elements": [{"type": "text", "id": "loose", "name": "Loose"}]},
      {"type": "page", "id": "p3", "name": "Main"}
    ],
    "overlayPages": [
      {"id": "ov1", "name": "Popup", "elements": [{"type": "button", "id": "ob", "groupId": "g5"}],
       "groups": {"a": {"id": "g5", "interlock": true}}},
      {"id": "", "name": "Blank", "elements": [{"type": "text", "id": "blank_child"}]},
      {"name": "NoId", "elements": [{"type": "text", "id": "lost"}]},
      {"id": "ov3", "name": "Popup"}
    ]
  }},
  "E": {"handset": {}},
  "N": {"layout": {}}
})";

class LayoutIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // If "H" is missing, the fatal assertion ends SetUp and gtest skips the test body, so h_ is
    // never dereferenced while null.
    tables_ = build_layout_indexes(Json::parse(kLayout));
    ASSERT_EQ(tables_.count("H"), 1u);
    h_ = &tables_.at("H");
  }
  StringMap<HandsetTables> tables_;
  const HandsetTables* h_ = nullptr;
};

TEST_F(LayoutIndexTest, PageScopes) {
  // The later page "p3" takes the name "Main" from "p1". The expected page_ids then hold only p2
  // and p3: p1 is left out once its name is taken, and the page with an empty id is never indexed.
  EXPECT_EQ(h_->page_ids_by_name, (StringMap<std::string>{{"Main", "p3"}, {"Nested", "p2"}}));
  EXPECT_EQ(h_->page_ids, (StringSet{"p2", "p3"}));
  // Each element maps to the nearest page around it. "in_p1" sits in a page whose id is empty,
  // which opens no scope, so it stays in p1. "ob" inside overlay ov1 maps to ov1.
  std::pair<const char*, const char*> expected[] = {
      {"p1", "p1"}, {"b1", "p1"}, {"p2", "p2"}, {"deep", "p2"}, {"in_p1", "p1"}, {"ob", "ov1"}, {"p3", "p3"}};
  for (auto [id, page] : expected) {
    ASSERT_EQ(h_->element_pages.count(id), 1u) << id;
    EXPECT_EQ(h_->element_pages.at(id), page) << id;
  }
  // No scope at the top level, none inside an overlay page with an empty id.
  EXPECT_EQ(h_->element_pages.count("loose"), 0u);
  EXPECT_EQ(h_->element_pages.count("blank_child"), 0u);
  // An element in an id-less overlay still gets an info record; one in an overlay with no "id" key
  // gets none, and overlay pages themselves are never element records.
  EXPECT_EQ(h_->element_infos.count("blank_child"), 1u);
  EXPECT_EQ(h_->element_infos.count("lost"), 0u);
  EXPECT_EQ(h_->element_infos.count("ov1"), 0u);
  // Name to id, last page wins: "Popup" ends at ov3 and ov1 drops out. The empty id under "Blank"
  // is kept as a real entry.
  EXPECT_EQ(h_->overlay_ids_by_name, (StringMap<std::string>{{"Popup", "ov3"}, {"Blank", ""}}));
  EXPECT_EQ(h_->overlay_ids, (StringSet{"ov3", ""}));
}

TEST_F(LayoutIndexTest, InterlockGroupsAndUiStates) {
  // Only g1 and g5 qualify. g2 is declared non-interlocking, g3 uses the string "true" rather than
  // a boolean, and g4 is declared on an element rather than on a page or overlay. b3's "Button"
  // differs in case, so it is not a member.
  EXPECT_EQ(h_->interlock_groups, (StringMap<std::vector<std::string>>{{"g1", {"b1", "b2"}}, {"g5", {"ob"}}}));
  struct Case {
    const char* id;
    const char* declared;
    const char* off;
    bool toggle, member;
    std::optional<std::string> group;
  };
  // Declared states are lowercased, the non-ASCII "Ä" included. props.uiState beats a top-level
  // uiState (s1 keeps "ärger", not "ignored"). With no state given, the value is "default". Only
  // b2, a real toggle, has an off state that differs from its declared one; s1's string "true"
  // does not make it a toggle.
  Case cases[] = {
      {"b1", "default", "default", false, true, "g1"},
      {"b2", "pressed", "default", true, true, "g1"},
      {"b3", "default", "default", false, false, "g1"},   // type differs in case
      {"b4", "selected", "selected", false, false, "g2"},  // group not interlocked
      {"b5", "default", "default", false, false, "g4"},   // declared on a nested element only
      {"s1", "ärger", "ärger", false, false, std::nullopt},
      {"t1", "other", "other", false, false, std::nullopt},
      {"ob", "default", "default", false, true, "g5"},
  };
  for (const auto& c : cases) {
    const ElementInfo& info = h_->element_infos.at(c.id);
    EXPECT_EQ(info.declared_ui_state, c.declared) << c.id;
    EXPECT_EQ(info.default_ui_state, c.off) << c.id;
    EXPECT_EQ(info.is_toggle, c.toggle) << c.id;
    EXPECT_EQ(info.is_interlock_member, c.member) << c.id;
    EXPECT_EQ(info.group_id, c.group) << c.id;
  }
  // The type is stored as written, but nav props are expected only on b2, the advancedbutton that
  // has a hideFrameId.
  EXPECT_EQ(h_->element_infos.at("b3").element_type, "Button");
  EXPECT_FALSE(h_->element_infos.at("b3").nav_props);
  ASSERT_TRUE(h_->element_infos.at("b2").nav_props);
  EXPECT_EQ(h_->element_infos.at("b2").nav_props->hide_frame_id, "f1");
}

TEST_F(LayoutIndexTest, FramesOverlaysAndDuplicates) {
  // A frame is an element whose frameProps is an object, even an empty one (f2); f3's string
  // frameProps is not. A default overlay comes from any non-empty props.overlay_page_id, even on a
  // label, so f2's empty value is skipped.
  EXPECT_EQ(h_->hidden_frames, (StringSet{"f1"}));
  EXPECT_TRUE(h_->element_infos.at("f1").is_frame);
  EXPECT_TRUE(h_->element_infos.at("f2").is_frame);
  EXPECT_FALSE(h_->element_infos.at("f3").is_frame);
  EXPECT_EQ(h_->frame_default_overlays, (StringMap<std::string>{{"f1", "ov1"}, {"dup", "ovA"}}));
  // The later "dup" replaces the record; the earlier default overlay stays.
  EXPECT_EQ(h_->element_infos.at("dup").name, "Second");
  // Each name of the repeated id "dup" lists it once. "Btn" keeps document order, and "loose",
  // outside any page, is still indexed by name.
  EXPECT_EQ(h_->ids_by_element_name.at("First"), std::vector<std::string>{"dup"});
  EXPECT_EQ(h_->ids_by_element_name.at("Second"), std::vector<std::string>{"dup"});
  EXPECT_EQ(h_->ids_by_element_name.at("Btn"), (std::vector<std::string>{"b1", "b2"}));
  EXPECT_EQ(h_->ids_by_element_name.at("Loose"), std::vector<std::string>{"loose"});
}

TEST_F(LayoutIndexTest, EmptyPayloadHasEmptyTablesAndNoPayloadHasNone) {
  // An empty "handset" object still yields an entry with empty tables; "N" has no "handset" key
  // and yields no entry at all.
  ASSERT_EQ(tables_.count("E"), 1u);
  EXPECT_TRUE(tables_.at("E").element_infos.empty());
  EXPECT_EQ(tables_.count("N"), 0u);
}

TEST(ParseNavPropsTest, Cases) {
  struct Case {
    const char* element;
    std::optional<AdvancedButtonNavProps> want;
  };
  // Fields must be non-empty strings inside an object "props". frameId counts only beside a
  // non-empty targetId: {"t", ""} keeps the target alone, and {"", "f"} drops both. With nothing
  // left the result is nullopt, so a top-level hideFrameId or a numeric openFrameId gives nothing.
  Case cases[] = {
      {R"({"props": {"hideFrameId": "h", "openFrameId": "o", "linkToSaveData": {"targetId": "t", "frameId": "f"}}})",
       AdvancedButtonNavProps{"h", "o", "t", "f"}},
      {R"({"props": {"linkToSaveData": {"frameId": "f"}}})", std::nullopt},
      {R"({"props": {"hideFrameId": ""}})", std::nullopt},
      {R"({"props": {"openFrameId": 3}})", std::nullopt},
      {R"({"props": {"linkToSaveData": {"targetId": "t", "frameId": ""}}})",
       AdvancedButtonNavProps{std::nullopt, std::nullopt, "t", std::nullopt}},
      {R"({"props": {"openFrameId": "o", "linkToSaveData": {"targetId": "", "frameId": "f"}}})",
       AdvancedButtonNavProps{std::nullopt, "o", std::nullopt, std::nullopt}},
      {R"({"props": "x", "hideFrameId": "h"})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_nav_props(Json::parse(c.element)), c.want) << c.element;
}

TEST(HandsetManagerQueriesTest, OverlayResolutionAndUnknownHandsets) {
  // An empty manager gets its tables assigned directly, skipping any file loading.
  HandsetManager m = HandsetManager::empty("/x/handsets.json");
  m.tables = build_layout_indexes(Json::parse(kLayout));
  // overlay_id looks up names only; resolve_overlay_id also accepts a live id. ov1 no longer
  // counts, and "" is refused even though overlay_ids holds it.
  EXPECT_EQ(m.overlay_id("H", "Popup"), "ov3");
  EXPECT_EQ(m.overlay_id("H", "ov3"), std::nullopt);
  EXPECT_EQ(m.resolve_overlay_id("H", "Popup"), "ov3");
  EXPECT_EQ(m.resolve_overlay_id("H", "ov3"), "ov3");
  EXPECT_EQ(m.resolve_overlay_id("H", "ov1"), std::nullopt);  // replaced by a later page of that name
  EXPECT_EQ(m.resolve_overlay_id("H", ""), std::nullopt);     // even though "Blank" has the id ""
  EXPECT_EQ(m.resolve_overlay_id("nope", "Popup"), std::nullopt);
  EXPECT_TRUE(m.is_hidden_frame("H", "f1"));
  EXPECT_FALSE(m.is_hidden_frame("nope", "f1"));
  EXPECT_EQ(m.get_element_info("nope", "b1"), nullptr);
  EXPECT_EQ(m.element_ids_by_name("nope", "Btn"), nullptr);
  // g2 has no interlock group because it is declared with interlock false.
  EXPECT_EQ(m.interlock_group("H", "g2"), nullptr);
  ASSERT_NE(m.frame_default_overlay("H", "f1"), nullptr);
  EXPECT_EQ(*m.frame_default_overlay("H", "f1"), "ov1");
  EXPECT_EQ(m.element_page("H", "loose"), nullptr);
}

}  // namespace
}  // namespace pelmora::handset

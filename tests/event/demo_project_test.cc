/*
 * Loads the demo project from the source tree, checks the resulting model's handsets, pages,
 * overlays, interlock group, hidden frame, default overlays and element-to-page map, then drives a
 * fresh engine with three taps and checks the logo file's header.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "engine_fixture.h"
#include "event/gesture.h"
#include "handset/loader.h"

namespace pelmora::event::testing {
namespace {

const std::string kDemoDir = std::string(PELMORA_SOURCE_DIR) + "/demo/project";

TEST(DemoProjectTest, LoadsAndDrivesTheEngine) {
  auto loaded = handset::load_from_assets_dir(kDemoDir);
  // Stops here on a load error, printing the rendered message, since every later check needs the
  // model.
  ASSERT_TRUE(loaded.ok()) << loaded.error().render();
  auto model = std::make_shared<const handset::HandsetManager>(std::move(loaded).value());
  EXPECT_EQ(model->handset_entries.size(), 2u);
  ASSERT_EQ(model->handset_ids_by_name.count("Living room"), 1u);
  const std::string id = model->handset_ids_by_name.at("Living room");
  const auto* t = model->find(id);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->page_ids_by_name.size(), 2u);
  EXPECT_EQ(t->overlay_ids_by_name.size(), 3u);
  EXPECT_EQ(t->interlock_groups.at("grp-scenes").size(), 3u);
  EXPECT_TRUE(model->is_hidden_frame(id, "frm-hidden"));
  ASSERT_NE(model->frame_default_overlay(id, "frm-popup"), nullptr);
  ASSERT_NE(model->frame_default_overlay(id, "frm-climate"), nullptr);
  EXPECT_EQ(t->element_pages.at("gau-temperature"), "ovl-climate");

  EventHandler engine(*model);
  auto tap = handle_panel_event(engine, id, "btn-light", "tap", std::nullopt);
  EXPECT_EQ(tap.new_ui_state, "pressed");
  auto scene = handle_panel_event(engine, id, "btn-scene-evening", "tap", std::nullopt);
  // The scene tap yields one delta selecting only the tapped member.
  EXPECT_EQ(text_list(scene.messages), text({delta(id, {cmd(id, "btn-scene-evening", "page-home", "uiState", "selected")})}));
  auto media = handle_panel_event(engine, id, "adv-media", "tap", std::nullopt);
  ASSERT_FALSE(media.messages.empty());
  EXPECT_EQ(text_of(media.messages[0]), text(nav(id, "page-media")));

  std::ifstream logo(kDemoDir + "/images/logo.png", std::ios::binary);
  // Zero-filled, so a short read of a missing or truncated file fails the comparison.
  char magic[8] = {};
  logo.read(magic, sizeof magic);
  // The first eight bytes must equal the PNG signature.
  EXPECT_EQ(std::string(magic, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

}  // namespace
}  // namespace pelmora::event::testing

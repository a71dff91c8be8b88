// ElementInfo: what the project model knows of one layout element, derived
// once at load time so gestures and controller commands never re-read the
// layout document.
#pragma once

#include <optional>
#include <string>

namespace pelmora::handset {

// Navigation an advanced button performs when touched. Empty strings in the
// layout count as absent; the record exists only when at least one of
// hide_frame_id, open_frame_id and link_target_id is present.
struct AdvancedButtonNavProps {
  std::optional<std::string> hide_frame_id;
  std::optional<std::string> open_frame_id;
  std::optional<std::string> link_target_id;
  std::optional<std::string> link_frame_id;  // read only with link_target_id

  bool operator==(const AdvancedButtonNavProps&) const = default;
};

struct ElementInfo {
  std::string name;
  std::string declared_ui_state;  // lower-cased; "default" when not declared
  std::string default_ui_state;   // the off value of toggles and interlock members
  std::optional<std::string> group_id;
  std::optional<AdvancedButtonNavProps> nav_props;  // advanced buttons only
  std::string element_type;                         // as written in the layout
  bool is_toggle = false;
  bool is_interlock_member = false;
  bool is_frame = false;
};

}  // namespace pelmora::handset

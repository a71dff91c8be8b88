/*
 * Applies controller commands that address elements by name: each name is looked up in the project
 * model to its element ids, and every id gets the change. apply_panel_state_event writes one state
 * type, but sends a "uiState" "selected" on an interlock member through the interlock group
 * instead. apply_panel_overlay_event sets "overlay_page_id" on the elements of each named frame.
 * Both write through engine.state and return feedback commands, each stamped with the element's
 * page when the model knows one.
 */
#include "event/dispatch.h"

#include "event/log_target.h"
#include "event/panel/interlock.h"
#include "event/state/feedback.h"
#include "logging/log.h"

namespace pelmora::event {

namespace {

// The view points into the model's stored page string, so it is valid only while the model lives;
// an element without a page gives nullopt, which feedback_command turns into an empty page_id.
std::optional<std::string_view> page_of(const handset::HandsetManager& model, std::string_view handset_id,
                                        std::string_view element_id) {
  if (const std::string* p = model.element_page(handset_id, element_id)) return std::string_view(*p);
  return std::nullopt;
}

}  // namespace

std::vector<state::Feedback> apply_panel_state_event(EventHandler& engine, std::string_view handset_id,
                                                     std::string_view element_name,
                                                std::string_view state_type, const json::Json& value,
                                                const std::optional<std::string>& state_key,
                                                const json::Json& stored_value) {
  std::vector<state::Feedback> out;
  const handset::HandsetManager& model = engine.handsets;
  const std::vector<std::string>* ids = model.element_ids_by_name(handset_id, element_name);
  // An unknown name and a name with no elements both give an empty list, without a warning.
  if (!ids || ids->empty()) return out;
  // The test reads `value`, not `stored_value`, so the interlock path is chosen by one value while
  // another may be the one stored.
  bool selects = state_type == "uiState" && value.is_string() && value.get_ref<const std::string&>() == "selected";
  // Feedback for overlay_page_id goes out even when the store reports no change.
  bool always_report = state_type == "overlay_page_id";
  for (const std::string& id : *ids) {
    if (selects) {
      const handset::ElementInfo* info = model.get_element_info(handset_id, id);
      if (info && info->is_interlock_member && info->group_id) {
        // On the interlock path the group's members get "selected" or "default" and their feedback
        // is returned; stored_value is never written for this id.
        auto commands = panel::apply_interlock_from_flow(engine, handset_id, id, *info->group_id);
        for (auto& c : commands) out.push_back(std::move(c));
        continue;
      }
    }
    // update_state returns whether the stored value changed; an unchanged value gives no feedback
    // unless always_report is set.
    bool changed = engine.state.update_state(handset_id, state_type, id, stored_value, state_key);
    if (changed || always_report)
      out.push_back(state::feedback_command(handset_id, state_type, id, stored_value, state_key,
                                            page_of(model, handset_id, id)));
  }
  return out;
}

std::vector<state::Feedback> apply_panel_overlay_event(EventHandler& engine, std::string_view handset_id,
                                                       std::string_view overlay,
                                                       std::span<const std::string> frame_names,
                                                       std::string_view source) {
  std::vector<state::Feedback> out;
  const handset::HandsetManager& model = engine.handsets;
  // An empty overlay name skips the lookup and leaves this null for every frame.
  json::Json value;  // null clears the overlay
  if (!overlay.empty()) {
    auto id = model.overlay_id(handset_id, overlay);
    // An unknown overlay ends the call before any frame is touched, so nothing is written or
    // reported.
    if (!id) {
      std::string message = std::string(source) + " overlay not found";
      PLOG_WARN(kLogTarget, message, logging::field("handset_id", handset_id), logging::field("overlay", overlay));
      return out;
    }
    value = std::move(*id);
  }
  for (const std::string& frame : frame_names) {
    const std::vector<std::string>* ids = model.element_ids_by_name(handset_id, frame);
    // An unknown frame name is only skipped; the other frames still get the value.
    if (!ids) {
      std::string message = std::string(source) + " overlay frame not found";
      PLOG_WARN(kLogTarget, message, logging::field("handset_id", handset_id), logging::field("frame", frame));
      continue;
    }
    for (const std::string& id : *ids) {
      // The change flag is ignored: every element of every frame gets a command, so a frame named
      // twice reports its elements twice.
      engine.state.update_state(handset_id, "overlay_page_id", id, value, std::nullopt);
      out.push_back(state::feedback_command(handset_id, "overlay_page_id", id, value, std::nullopt,
                                            page_of(model, handset_id, id)));
    }
  }
  return out;
}

}  // namespace pelmora::event

/*
 * Builds the engine's state store from the project model: handsets in handset_names_by_id get
 * empty state and active-page entries, indexed handsets get seeded "uiState" tables, and the
 * baseline is taken last.
 */
#include "event/event_handler.h"

namespace pelmora::event {

EventHandler::EventHandler(const handset::HandsetManager& model) : handsets(model) {
  for (const auto& [id, name] : handsets.handset_names_by_id) {
    state.states.try_emplace(id);
    state.active_pages.try_emplace(id);
  }
  for (const auto& [id, tables] : handsets.tables) {
    // try_emplace keeps an entry the first loop made and creates one for a handset present only in
    // tables.
    auto& types = state.states.try_emplace(id).first->second;
    auto& ui = types.try_emplace("uiState").first->second;
    for (const auto& [element, info] : tables.element_infos) {
      if (info.is_toggle || info.is_interlock_member)
        ui.insert_or_assign(element, state::StoredValue{json::Json(info.declared_ui_state), std::nullopt});
    }
  }
  state.take_baseline();
}

}  // namespace pelmora::event

/*
 * Resolves a page reference for one handset, records it as the active page and builds the
 * navigation message.
 */
#include "event/navigation.h"

#include "event/log_target.h"
#include "event/messages.h"
#include "logging/log.h"

namespace pelmora::event {

std::optional<json::Json> process_navigation(EventHandler& engine, std::string_view handset_id,
                                             std::string_view page) {
  const std::string* target = nullptr;
  // An empty page skips the lookup and is rejected like an unknown one.
  const handset::HandsetTables* tables = page.empty() ? nullptr : engine.handsets.find(handset_id);
  if (tables) {
    // The name is tried first, so a name equal to another page's id resolves to the named page; an
    // id counts only if it is in page_ids.
    target = handset::find_in(tables->page_ids_by_name, page);
    if (!target) {
      auto it = tables->page_ids.find(page);
      if (it != tables->page_ids.end()) target = &*it;
    }
  }
  if (!target) {
    PLOG_WARN(kLogTarget, "rejecting navigation to unknown page", logging::field("handset_id", handset_id),
              logging::field("page", page));
    return std::nullopt;
  }
  // The resolved id, not the given reference, is stored and sent.
  engine.state.update_state(handset_id, "navigation", "active_page", json::Json(*target), std::nullopt);
  return navigation_message(handset_id, *target);
}

}  // namespace pelmora::event

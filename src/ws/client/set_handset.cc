#include "ws/client/set_handset.h"

#include "event/messages.h"
#include "event/state/feedback.h"
#include "ws/client/resolve.h"

namespace pelmora::ws::client {

std::vector<json::Json> handle_set_handset(const state::WsState& state, const hub::ClientId& client_id,
                                           const json::Json& request) {
  std::vector<json::Json> replies;
  auto body = request.find("body");
  if (body == request.end()) return replies;
  const std::string* id = json::text_member(*body, "handset_id");
  if (id == nullptr || id->empty()) return replies;
  const std::string handset_id = *id;

  // Attached before the snapshot, so a change made after it still reaches
  // this panel through its queue.
  state.hub->attach_client_to_handset(client_id, handset_id);

  static const handset::StringMap<std::string> kNoPages;
  const handset::StringMap<std::string>* pages = state.handsets->element_pages(handset_id);
  event::state::HandsetSnapshot snap =
      event::state::snapshot_for_handset(state.event_handler->state, handset_id, pages != nullptr ? *pages : kNoPages);

  if (snap.navigation) replies.push_back(std::move(*snap.navigation));
  if (!snap.commands.empty()) {
    replies.push_back(event::delta_message(handset_id, std::move(snap.commands)));
  }
  return replies;
}

}  // namespace pelmora::ws::client

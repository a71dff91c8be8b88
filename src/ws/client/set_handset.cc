#include "ws/client/set_handset.h"

#include "event/messages.h"
#include "event/state/feedback.h"
#include "ws/client/resolve.h"

namespace pelmora::ws::client {

boost::asio::awaitable<std::vector<json::Json>> handle_set_handset(const state::WsState& state,
                                                                   const hub::ClientId& client_id,
                                                                   const json::Json& request) {
  std::vector<json::Json> replies;
  auto body = request.find("body");
  if (body == request.end()) co_return replies;
  const std::string* id = json::text_member(*body, "handset_id");
  if (id == nullptr || id->empty()) co_return replies;
  const std::string handset_id = *id;

  // Attached before the snapshot, so a change made after it still reaches
  // this panel through its queue.
  state.hub->attach_client_to_handset(client_id, handset_id);

  event::state::HandsetSnapshot snap;
  {
    auto engine = co_await state.event_handler->lock();
    const handset::StringMap<std::string>* pages = state.handsets->element_pages(handset_id);
    handset::StringMap<std::string> table = pages != nullptr ? *pages : handset::StringMap<std::string>{};
    snap = event::state::snapshot_for_handset(engine->state, handset_id, table);
  }

  if (snap.navigation) replies.push_back(std::move(*snap.navigation));
  if (!snap.commands.empty()) {
    replies.push_back(event::delta_message(handset_id, std::move(snap.commands)));
  }
  co_return replies;
}

}  // namespace pelmora::ws::client

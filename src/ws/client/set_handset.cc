/*
 * Attaches the sending panel to the handset named by a non-empty string body.handset_id; any other
 * request is ignored without a reply.
 */
#include "ws/client/set_handset.h"

namespace pelmora::ws::client {

void handle_set_handset(const WsState& state, const core::ClientId& client_id, const json::Json& request) {
  auto body = request.find("body");
  if (body == request.end()) return;
  const std::string* id = json::text_member(*body, "handset_id");
  if (id == nullptr || id->empty()) return;
  state.core->attach_panel(client_id, *id);
}

}  // namespace pelmora::ws::client

/*
 * Turns panel messages into a hub::OutboundText once each and passes it to the hub for the
 * handset's panels: either all of them, or all but the sender's.
 */
#include "ws/panel/outbox.h"

#include <utility>

#include "event/messages.h"

namespace pelmora::ws::panel {

void PanelOutbox::send_except(const std::string& handset_id, const hub::ClientId& sender,
                              const event::PanelMessage& message) {
  std::string_view type = message.type();
  hub::OutboundText out(std::string(type.empty() ? "reply" : type), event::panel_message_text(message));
  hub_->send_to_handset_except(handset_id, sender, out);
}

void PanelOutbox::send(Delivery delivery) {
  hub_->send_to_handset(delivery.handset_id,
                        hub::OutboundText(std::move(delivery.message_type), std::move(delivery.text)));
}

}  // namespace pelmora::ws::panel

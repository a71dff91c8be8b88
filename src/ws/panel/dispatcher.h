// The panel dispatcher: the one task that reads the bus's panel queue (panel
// messages from the controller connectors) and hands each message to the
// panel outbox for every client attached to its handset, gathering delta
// messages per handset into one per batching window when batching is on.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "bus/event_bus.h"
#include "config/app.h"
#include "ws/panel/outbox.h"

namespace pelmora::ws::panel {

// Runs until the panel queue closes; pending batches are then dropped.
boost::asio::awaitable<void> panel_dispatcher(std::shared_ptr<PanelOutbox> outbox, bus::PanelReceiver rx,
                                              config::AppConfig config);

}  // namespace pelmora::ws::panel

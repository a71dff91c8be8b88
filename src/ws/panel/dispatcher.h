// The panel dispatcher: the one task that reads the bus's panel queue (panel
// messages from the controller connectors) and delivers each message to
// every client attached to its handset, gathering delta messages per
// handset into one per batching window when batching is on.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "bus/event_bus.h"
#include "config/app.h"
#include "ws/hub/hub.h"

namespace pelmora::ws::panel {

// Runs until the panel queue ends (every sender gone); pending batches are
// then dropped. `rx` must come from a queue with a doorbell (the bus's
// panel queue has one): the dispatcher sleeps on it, so a message wakes it
// on the sender's own thread, with no other thread woken, and a small
// fan-out is delivered right there. A wide one moves to another thread of
// `spread` first, so the sender goes on meanwhile. Must run on a strand (or
// a single-threaded context) of the io_context of `spread`, which also
// takes the wake-ups of fan-outs too large for one thread (see
// hub::WakeList).
boost::asio::awaitable<void> panel_dispatcher(std::shared_ptr<hub::WsHub> hub, bus::EventBus::PanelReceiver rx,
                                              config::AppConfig config, boost::asio::any_io_executor spread);

}  // namespace pelmora::ws::panel

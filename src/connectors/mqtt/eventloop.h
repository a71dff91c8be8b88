// The event loop of one broker connection: a fresh libmosquitto handle
// driven by Asio on the calling coroutine's strand (socket readiness,
// a one-second housekeeping tick, an own connect deadline). It connects,
// sends the queued requests once the broker has accepted the connection
// (subscriptions first, as they were queued first), keeps at most 100
// publishes in flight, and hands each received publish to `on_message`
// before it reads the next packet.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "bus/queue.h"
#include "common/error.h"
#include "connectors/mqtt/client.h"
#include "connectors/mqtt/options.h"

namespace pelmora::connectors::mqtt {

// Called for each received publish (topic, payload); a failure ends the loop.
using MessageSink = std::function<boost::asio::awaitable<Status>(const std::string&, std::string_view)>;

// Runs until the connection fails; returns that failure. Dropping the
// returned coroutine's state (abort) closes the connection.
boost::asio::awaitable<Error> poll_eventloop(const MqttClientOptions& options, bus::Receiver<ClientRequest>& requests,
                                            const MessageSink& on_message);

}  // namespace pelmora::connectors::mqtt

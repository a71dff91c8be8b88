// The event loop of one broker connection: one coroutine owning a fresh
// libmosquitto client, driven by Asio from socket readiness and a
// one-second housekeeping tick, with an own connect deadline. Once the
// broker accepts the connection it sends the two subscriptions, then every
// ui.event document of the core from the loop's start on (at most the
// in-flight limit unacknowledged), and applies each received command to the
// engine before it reads the next packet.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "connectors/mqtt/connector.h"
#include "connectors/mqtt/options.h"

namespace pelmora::connectors::mqtt {

// Runs until the connection fails; returns that failure. Cancellation ends
// it at its next wait; destroying its frame closes the connection.
boost::asio::awaitable<Error> run_eventloop(const MqttConnector& connector, const MqttClientOptions& options);

}  // namespace pelmora::connectors::mqtt

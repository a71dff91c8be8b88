// The broker child's whole life (the process started with
// --run-embedded-mqtt-broker): runs the broker, waits until its WebSocket
// port accepts connections, reports readiness through the ready file named
// by PELMORA_EMBEDDED_MQTT_BROKER_READY_FILE, then waits for the broker to
// end. Success only when the broker ended cleanly.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"
#include "mqtt_broker/broker_options.h"

namespace pelmora::config {
struct AppConfig;
}

namespace pelmora::mqtt_broker {

// The broker child's life with these options.
boost::asio::awaitable<Status> run_mqtt_broker(BrokerOptions options);

// Entry point of the broker child mode: the broker password and program
// from the configuration, the ready file from the environment.
boost::asio::awaitable<Status> run_mqtt_broker(uint16_t port, const config::AppConfig& cfg);

// Renders a limit the way the error messages show it ("5s", "250ms").
std::string render_limit(std::chrono::milliseconds limit);

}  // namespace pelmora::mqtt_broker

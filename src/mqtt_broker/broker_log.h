// mosquitto's standard error in the gateway's own log. mosquitto prints no
// message type, so the level is read from the line: its logger writes our
// marker where a time stamp would go, and its errors and warnings begin
// with the word "Error" or "Warning".
#pragma once

#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "logging/log.h"
#include "mqtt_broker/private_dir.h"

namespace pelmora::mqtt_broker {

// Longer lines are logged in pieces of this many bytes.
inline constexpr size_t kMaxBrokerLogLine = 4096;

struct BrokerLogLine {
  logging::Level level;
  std::string_view text;  // without the marker or time stamp
};

// Errors and warnings at warn, the rest of what mosquitto's logger wrote
// at debug, any other line (not from the logger) at info.
BrokerLogLine classify_broker_line(std::string_view line);

// Cuts mosquitto's output into lines and logs each one.
class BrokerLogWriter {
 public:
  void feed(std::string_view bytes);
  // Logs what is left after the last line feed.
  void finish();

 private:
  void emit(std::string_view line);
  std::string pending_;
};

// Reads the descriptor (taken over) to its end, logging every line.
boost::asio::awaitable<void> log_broker_output(boost::asio::any_io_executor ex, int fd);

}  // namespace pelmora::mqtt_broker

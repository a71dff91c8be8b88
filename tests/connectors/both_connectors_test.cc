// The rows of the command rule table marked `both`, sent through the TCP
// connector (a real line on a socket) and through the MQTT connector (a
// publish payload decoded and processed by the connector): each sends the
// panel messages that the table expects, so the two paths cannot drift.
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "connectors/command/model_fixture.h"
#include "connectors/command/rule_cases.h"
#include "connectors/mqtt/connector.h"
#include "connectors/mqtt/inbound.h"
#include "connectors/tcp/tcp_fixture.h"

namespace pelmora::connectors::testing {
namespace {

using json::Json;
using command::testing::rule_cases;
using command::testing::summary;

std::vector<event::PanelMessage> drain(bus::PanelReceiver& rx) {
  std::vector<event::PanelMessage> out;
  while (auto msg = rx.try_receive()) out.push_back(std::move(*msg));
  return out;
}

// The row's command for "Home", as one line.
std::string command_for_home(const char* command) {
  Json cmd = Json::parse(command);
  cmd["UI"] = "Home";
  return cmd.dump();
}

std::string through_tcp(const std::string& line) {
  tcp::testing::Server server(120, std::chrono::seconds(5), 4096, command::testing::make_model());
  auto rx = server.on_context([&] { return server.bus->take_panel_receiver(); });
  tcp::testing::Client client(server.port);
  client.send_line(line);
  client.send_line(tcp::testing::kSentinel);  // answered once the command is handled
  EXPECT_EQ(client.read_line(), tcp::testing::kSentinelReply);
  return server.on_context([&] {
    std::string out = summary(drain(*rx));
    rx.reset();
    return out;
  });
}

std::string through_mqtt(const std::string& payload) {
  auto model = command::testing::make_model();
  boost::asio::io_context io;
  mqtt::MqttConnector connector;
  connector.prefix = "p";
  connector.event_bus = std::make_shared<bus::EventBus>(io.get_executor());
  connector.handsets = model;
  connector.engine = std::make_shared<event::EventHandler>(model);
  auto rx = connector.event_bus->take_panel_receiver();
  auto cmd = mqtt::decode_inbound_command("p/cmd", payload, connector.prefix);
  EXPECT_TRUE(cmd.ok()) << payload;
  if (!cmd.ok()) return "<decode error>";
  boost::asio::co_spawn(io, connector.process_inbound_command(std::move(cmd).value()), boost::asio::detached);
  io.run();
  return summary(drain(*rx));
}

TEST(BothConnectors, SendWhatTheRuleTableExpects) {
  size_t rows = 0;
  for (const auto& c : rule_cases()) {
    if (!c.both) continue;
    ++rows;
    SCOPED_TRACE(c.name);
    std::string line = command_for_home(c.command);
    EXPECT_EQ(through_tcp(line), c.expected);
    EXPECT_EQ(through_mqtt(line), c.expected);
  }
  EXPECT_GE(rows, 5u);
}

}  // namespace
}  // namespace pelmora::connectors::testing

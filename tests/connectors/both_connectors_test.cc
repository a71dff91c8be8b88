// The rows of the command rule table marked `both`, sent through the TCP
// connector (a real line on a socket) and through the MQTT connector (a
// publish payload decoded and processed by the connector): each sends the
// panel messages that the table expects, so the two paths cannot drift.
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "connectors/mqtt/connector.h"
#include "connectors/mqtt/inbound.h"
#include "connectors/tcp/tcp_fixture.h"
#include "event/command_cases.h"
#include "testing/command_model.h"
#include "testing/panel_probe.h"

namespace pelmora::connectors::testing {
namespace {

using json::Json;
using event::testing::rule_cases;
using event::testing::summary;
using pelmora::testing::PanelProbe;

// The row's command for "Home", as one line.
std::string command_for_home(const char* command) {
  Json cmd = Json::parse(command);
  cmd["UI"] = "Home";
  return cmd.dump();
}

std::string through_tcp(const std::string& line) {
  tcp::testing::Server server(120, 4096, pelmora::testing::command_model());
  auto panel = server.on_context([&] {
    auto p = std::make_unique<PanelProbe>(*server.core);
    p->attach("H1");
    p->read();  // the snapshot
    return p;
  });
  tcp::testing::Client client(server.port);
  client.send_line(line);
  client.send_line(tcp::testing::kSentinel);  // answered once the command is handled
  EXPECT_EQ(client.read_line(), tcp::testing::kSentinelReply);
  return server.on_context([&] {
    std::string out = summary(panel->read());
    panel.reset();
    return out;
  });
}

std::string through_mqtt(const std::string& payload) {
  boost::asio::io_context io;
  mqtt::MqttConnector connector;
  connector.prefix = "p";
  connector.core = std::make_shared<core::Core>(io.get_executor(), *pelmora::testing::command_model(),
                                                core::CoreOptions{.batch_window = {}});
  PanelProbe panel(*connector.core);
  panel.attach("H1");
  panel.read();
  auto cmd = mqtt::decode_inbound_command("p/cmd", payload, connector.prefix);
  EXPECT_TRUE(cmd.ok()) << payload;
  if (!cmd.ok()) return "<decode error>";
  connector.process_inbound_command(std::move(cmd).value());
  return summary(panel.read());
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

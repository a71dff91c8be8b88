// ui.command lines turned into panel messages on the bus's panel queue.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tcp_fixture.h"
#include "event/messages.h"

namespace pelmora::connectors::tcp::testing {
namespace {

// "nav H p2" for a navigation message; "delta H [l1 text=\"a\" key=, ...]" for a delta message.
std::string summarize(const Json& msg) {
  const std::string type = msg.at("type");
  if (type == "handset_navigation_message") {
    return "nav " + msg.at("handset_id").get<std::string>() + " " +
           msg.at("navigation_action").at("page_id").get<std::string>();
  }
  std::string out = "delta " + msg.at("handset_id").get<std::string>() + " [";
  bool first = true;
  for (const auto& d : msg.at("deltas")) {
    if (!first) out += ", ";
    first = false;
    out += d.at("view_id").get<std::string>() + " " + d.at("property_name").get<std::string>() + "=" +
           d.at("new_value").dump() + " key=" + d.at("state_key").get<std::string>();
  }
  return out + "]";
}

class TcpUiCommand : public ::testing::Test {
 protected:
  ~TcpUiCommand() override {
    server_.on_context([this] { panel_rx_.reset(); });
  }

  // Sends one line and returns the panel messages it produced: once the
  // sentinel that follows is answered, the command has been handled whole.
  std::vector<std::string> run(std::string line) {
    std::replace(line.begin(), line.end(), '\n', ' ');  // the table wraps long lines
    client_.send_line(line);
    client_.send_line(kSentinel);
    EXPECT_EQ(client_.read_line(), kSentinelReply);
    std::vector<std::string> out;
    for (const Json& msg : server_.on_context([this] { return drain(); })) {
      if (msg.at("type") == "handset_delta_message") {
        // Controller delta messages carry exactly these keys, in this order.
        EXPECT_EQ(json::dump(msg).rfind(R"({"deltas":[)", 0), 0u);
        EXPECT_EQ(msg.size(), 3u);
      }
      out.push_back(summarize(msg));
    }
    return out;
  }

  // The panel messages queued, as the panels would read them.
  std::vector<Json> drain() {
    std::vector<Json> out;
    while (auto message = panel_rx_->try_receive()) {
      out.push_back(json::parse(event::panel_message_text(*message)).value());
    }
    return out;
  }

  Server server_;
  std::optional<bus::PanelReceiver> panel_rx_ =
      server_.on_context([this] { return server_.bus->take_panel_receiver(); });
  Client client_{server_.port};
};

// The item rules are the shared command suite's (tests/connectors/command);
// here what the TCP connector adds: routing by "type", the "UI" rules and
// its handset resolution.
TEST_F(TcpUiCommand, RoutingUiAndHandsetResolution) {
  struct Case {
    const char* name;
    std::string line;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {"a handset name becomes its id", R"({"UI":"Home","actions":[{"name":"Toggle","event":"text","value":"b"}]})",
       {R"(delta H [t1 text="b" key=])"}},
      {"a handset id is used unchanged", R"({"UI":"K","actions":[{"name":"Lamp","event":"text","value":"kk"}]})",
       {R"(delta K [kl text="kk" key=])"}},
      {"unknown handset sends nothing",
       R"({"UI":"Nowhere","actions":[{"name":"Lamp","event":"text","value":"n"}]})", {}},
      {"empty actions and no action type", R"({"UI":"Home","actions":[]})", {}},
      {"a type differing from a command only in case is a ui.command",
       R"({"type":"HELLO","UI":"Home","actions":[{"name":"Toggle","event":"text","value":"hc"}]})",
       {R"(delta H [t1 text="hc" key=])"}},
      {"type ui.command", R"({"type":"ui.command","UI":"Home","actions":[{"name":"Toggle","event":"text","value":"uc"}]})",
       {R"(delta H [t1 text="uc" key=])"}},
      {"missing UI", R"({"actions":[{"name":"Toggle","event":"text","value":"m"}]})", {}},
      {"a UI that is not text", R"({"UI":7,"actions":[{"name":"Toggle","event":"text","value":"m"}]})", {}},
      {"an array", R"([{"UI":"Home"}])", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.line), c.messages);
  }
}

TEST(TcpUiCommandBus, StalledPanelQueueDelaysOnlyThatConnection) {
  // With nobody reading the panel queue and a short send limit, a full
  // queue drops the message after the limit and the connection goes on.
  Server server(120, std::chrono::milliseconds(50));
  auto rx = server.on_context([&] { return server.bus->take_panel_receiver(); });
  const size_t filled = server.on_context([&] {
    size_t sent = 0;
    while (sent < bus::EventBus::kPanelCapacity &&
           server.bus->panel_tx->try_send(boost::system::error_code(), event::PanelMessage(Json{{"type", "filler"}})))
      ++sent;
    return sent;
  });
  ASSERT_EQ(filled, bus::EventBus::kPanelCapacity);
  Client c(server.port);
  c.send_line(R"({"UI":"Home","actions":[{"name":"Toggle","event":"text","value":"stalled"}]})");
  c.send_line(kSentinel);
  EXPECT_EQ(c.read_line(), kSentinelReply);
  const size_t queued = server.on_context([&] {
    size_t n = 0;
    while (rx->try_receive()) ++n;
    return n;
  });
  EXPECT_EQ(queued, bus::EventBus::kPanelCapacity);
}

}  // namespace
}  // namespace pelmora::connectors::tcp::testing

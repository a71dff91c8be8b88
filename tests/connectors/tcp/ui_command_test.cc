// ui.command lines turned into panel messages on the bus's panel queue.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tcp_fixture.h"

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
  // Sends one line and returns the panel messages it produced: once the
  // sentinel that follows is answered, the command has been handled whole.
  std::vector<std::string> run(std::string line) {
    std::replace(line.begin(), line.end(), '\n', ' ');  // the table wraps long lines
    client_.send_line(line);
    client_.send_line(kSentinel);
    EXPECT_EQ(client_.read_line(), kSentinelReply);
    std::vector<std::string> out;
    while (auto msg = panel_rx_->try_receive()) {
      if (msg->at("type") == "handset_delta_message") {
        // Controller delta messages carry exactly these keys, in this order.
        EXPECT_EQ(json::dump(*msg).rfind(R"({"deltas":[)", 0), 0u);
        EXPECT_EQ(msg->size(), 3u);
      }
      out.push_back(summarize(*msg));
    }
    return out;
  }

  Server server_;
  std::optional<bus::EventBus::PanelReceiver> panel_rx_ = server_.bus->take_panel_receiver();
  Client client_{server_.port};
};

TEST_F(TcpUiCommand, ItemsBecomeNavigationThenOneDeltaMessage) {
  struct Case {
    const char* name;
    std::string line;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {"navigation messages first, then every feedback command in item order",
       R"({"UI":"Home","actions":[{"name":"Second","event":"navigation"},{"name":"Lamp","event":"text","value":"a"},
           {"name":"Main","event":"navigation"},{"name":"Toggle","event":"text","value":"b"},
           {"name":"Lamp","event":"fontColor","value":"red"}]})",
       {"nav H p2", "nav H p1",
        R"(delta H [l1 text="a" key=, l2 text="a" key=, t1 text="b" key=, l1 fontColor="red" key=, l2 fontColor="red" key=])"}},
      {"object members in ascending name order",
       R"({"UI":"Home","action_type":"text","object":{"Toggle":{"value":"z"},"Lamp":{"value":"y"}}})",
       {R"(delta H [l1 text="y" key=, l2 text="y" key=, t1 text="z" key=])"}},
      {"an actions array hides object", R"({"UI":"Home","action_type":"text","actions":[],"object":{"Lamp":{"value":"q"}}})",
       {}},
      {"empty actions and no action type", R"({"UI":"Home","actions":[]})", {}},
      {"key is not copied, state_key is",
       R"({"UI":"Home","actions":[{"name":"Toggle","event":"text","value":"k1","key":"x"},
           {"name":"Lamp","event":"text","value":"k2","state_key":"sk"}]})",
       {R"(delta H [t1 text="k1" key=, l1 text="k2" key=sk, l2 text="k2" key=sk])"}},
      {"a non-object member takes the action type and a null value",
       R"({"UI":"Home","action_type":"fontSize","object":{"Toggle":5}})", {"delta H [t1 fontSize=null key=]"}},
      {"a handset id is used unchanged", R"({"UI":"K","actions":[{"name":"Lamp","event":"text","value":"kk"}]})",
       {R"(delta K [kl text="kk" key=])"}},
      {"unknown handset, page or element sends nothing",
       R"({"UI":"Nowhere","actions":[{"name":"Lamp","event":"text","value":"n"}]})", {}},
      {"unknown page and element", R"({"UI":"Home","actions":[{"name":"Nope","event":"navigation"},
           {"name":"Nobody","event":"text","value":"n"}]})", {}},
      {"items without an event name are skipped",
       R"({"UI":"Home","actions":[{"name":"Toggle","event":"","value":"e"},{"name":"Toggle","value":"e2"},
           {"name":"Toggle","event":"text","value":"f"}]})",
       {R"(delta H [t1 text="f" key=])"}},
      {"value_changed and its spellings are the state type value",
       R"({"UI":"Home","actions":[{"name":"Toggle","event":"value_changed","value":3},
           {"name":"Lamp","event":"value-changed","value":4}]})",
       {"delta H [t1 value=3 key=, l1 value=4 key=, l2 value=4 key=]"}},
      {"action type value_changed", R"({"UI":"Home","action_type":"value_changed","object":{"Toggle":{"value":9}}})",
       {"delta H [t1 value=9 key=]"}},
      {"a type differing from a command only in case is a ui.command",
       R"({"type":"HELLO","UI":"Home","actions":[{"name":"Toggle","event":"text","value":"hc"}]})",
       {R"(delta H [t1 text="hc" key=])"}},
      {"type ui.command", R"({"type":"ui.command","UI":"Home","actions":[{"name":"Toggle","event":"text","value":"uc"}]})",
       {R"(delta H [t1 text="uc" key=])"}},
      {"overlay on a named frame", R"({"UI":"Home","actions":[{"name":"Popup","event":"overlay","frame":"Frame1"}]})",
       {R"(delta H [f1 overlay_page_id="ov1" key=])"}},
      {"missing UI", R"({"actions":[{"name":"Toggle","event":"text","value":"m"}]})", {}},
      {"an array", R"([{"UI":"Home"}])", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.line), c.messages);
  }
}

TEST_F(TcpUiCommand, AdvancedButtonStoresValueWithPropertyName) {
  auto messages = run(R"({"UI":"Home","actions":[{"name":"Adv","event":"advancedButton","value":"go"}]})");
  ASSERT_EQ(messages.size(), 1u);
  client_.send_line(R"({"type":"get_states","handsets":["Home"]})");
  Json states = client_.read_json().at("Home");
  EXPECT_EQ(states.at("advancedButton").at("ab1"), (Json{{"new_value", "go"}, {"property_name", ""}}));
}

TEST(TcpUiCommandBus, StalledPanelQueueDelaysOnlyThatConnection) {
  // With nobody reading the panel queue and a short send limit, a full
  // queue drops the message after the limit and the connection goes on.
  Server server(120, std::chrono::milliseconds(50));
  auto rx = server.bus->take_panel_receiver();
  for (size_t i = 0; i < bus::EventBus::kPanelCapacity; ++i) {
    ASSERT_EQ(server.bus->panel_tx.try_send(Json{{"type", "filler"}}), bus::SendStatus::kSent);
  }
  Client c(server.port);
  c.send_line(R"({"UI":"Home","actions":[{"name":"Toggle","event":"text","value":"stalled"}]})");
  c.send_line(kSentinel);
  EXPECT_EQ(c.read_line(), kSentinelReply);
  size_t queued = 0;
  while (rx->try_receive()) ++queued;
  EXPECT_EQ(queued, bus::EventBus::kPanelCapacity);
}

}  // namespace
}  // namespace pelmora::connectors::tcp::testing

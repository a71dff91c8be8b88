// ui.command lines turned into messages for the handset's panels.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tcp_fixture.h"
#include "testing/panel_probe.h"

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
  TcpUiCommand() {
    server_.on_context([this] {
      for (const char* id : {"H", "K"}) {
        panels_.push_back(std::make_unique<pelmora::testing::PanelProbe>(*server_.core));
        panels_.back()->attach(id);
        panels_.back()->read();
      }
    });
  }
  ~TcpUiCommand() override {
    server_.on_context([this] { panels_.clear(); });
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

  // What the panels of "H", then of "K", read.
  std::vector<Json> drain() {
    std::vector<Json> out;
    for (auto& panel : panels_) {
      for (const std::string& text : panel->read()) out.push_back(Json::parse(text));
    }
    return out;
  }

  Server server_;
  std::vector<std::unique_ptr<pelmora::testing::PanelProbe>> panels_;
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

TEST(TcpUiCommandPanels, APanelThatReadsNothingNeverHoldsTheController) {
  // Its outbox fills and it is evicted; every command is still answered.
  Server server;
  auto panel = server.on_context([&] {
    auto p = std::make_unique<pelmora::testing::PanelProbe>(*server.core);
    p->attach("H");
    return p;
  });
  Client c(server.port);
  std::string burst;
  for (size_t i = 0; i <= panel_road::WsHub::kQueueCapacity; ++i) {
    burst += R"({"UI":"Home","actions":[{"name":"Toggle","event":"text","value":")" + std::to_string(i) + "\"}]}\n";
  }
  c.send(burst);
  c.send_line(kSentinel);
  EXPECT_EQ(c.read_line(), kSentinelReply);
  EXPECT_TRUE(server.on_context([&] {
    const bool closed = panel->closed();
    panel.reset();
    return closed;
  }));
}

}  // namespace
}  // namespace pelmora::connectors::tcp::testing

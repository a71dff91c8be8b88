// The panel road under random interleavings, on one context as in the
// gateway: controller commands over a real TCP connection and through the
// MQTT connector's command path, gestures and attachments through the panel
// request router, and panels that take, write and read their messages at
// their own pace; batching off and at windows from 1 to 300 ms. Once quiet,
// every panel shows what the gateway holds: its view (its own taps rendered
// as a panel renders them, every message it was sent applied in order)
// equals the stored state and the snapshot a newly attached panel gets.
//
// A panel taps only once it has read everything written to its socket: a
// tap that crossed a message already on the wire cannot be told apart by
// any gateway. What the gateway still holds for it, queued or taken by a
// write not yet done, it may not have read.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/json.h"
#include "connectors/mqtt/connector.h"
#include "connectors/mqtt/inbound.h"
#include "connectors/tcp/connector.h"
#include "connectors/tcp/session.h"
#include "core/core.h"
#include "testing/model.h"
#include "ws/client/request.h"
#include "ws/ws_state.h"

namespace pelmora::runtime::panel_view {
namespace {

namespace asio = boost::asio;
using json::Json;
using namespace std::chrono_literals;

// Two handsets of one page each with toggles, an interlock group (its last
// member a toggle too), labels and buttons that change the page.
std::shared_ptr<const handset::HandsetManager> project() {
  const std::string handset = R"({"handset": {"elements": [
    {"type": "page", "id": "p1", "name": "Main", "groups": {"g": {"id": "grp", "interlock": true}}, "elements": [
      {"type": "button", "id": "t1", "name": "Light", "props": {"markAsToggle": true}},
      {"type": "button", "id": "t2", "name": "Fan", "props": {"markAsToggle": true}},
      {"type": "button", "id": "i1", "name": "One", "groupId": "grp"},
      {"type": "button", "id": "i2", "name": "Two", "groupId": "grp"},
      {"type": "button", "id": "i3", "name": "Three", "groupId": "grp", "props": {"markAsToggle": true}},
      {"type": "label", "id": "l1", "name": "Label"},
      {"type": "advancedbutton", "id": "go", "name": "Go", "props": {"linkToSaveData": {"targetId": "Second"}}}]},
    {"type": "page", "id": "p2", "name": "Second", "elements": [
      {"type": "label", "id": "l2", "name": "Note"},
      {"type": "advancedbutton", "id": "back", "name": "Back", "props": {"linkToSaveData": {"targetId": "Main"}}}]}
  ]}})";
  return pelmora::testing::model_from_texts(R"([{"id": "A", "name": "Alpha"}, {"id": "B", "name": "Beta"}])",
                                            R"({"A": )" + handset + R"(, "B": )" + handset + "}");
}

const char* const kHandsets[] = {"A", "B"};
const char* const kNames[] = {"Alpha", "Beta"};
const std::vector<std::string> kGroup = {"i1", "i2", "i3"};

// What a panel shows of its handset: the page, and per element property the
// last value and state key it was sent (values as compact JSON).
struct View {
  std::string page;
  std::map<std::pair<std::string, std::string>, std::pair<std::string, std::string>> values;

  bool operator==(const View&) const = default;

  void set(const std::string& element, const std::string& property, const Json& value, const std::string& key = "") {
    values[{element, property}] = {json::dump(value), key};
  }
  std::string get(const std::string& element, const std::string& property) const {
    auto it = values.find({element, property});
    return it == values.end() ? "" : it->second.first;
  }
  // A message for `handset`; one for another handset (still on its way
  // after a switch) is not shown.
  void apply(const std::string& handset, const std::string& text) {
    const Json m = Json::parse(text);
    if (m.at("handset_id") != handset) return;
    if (m.at("type") == "handset_navigation_message") {
      page = m.at("navigation_action").at("page_id").get<std::string>();
      return;
    }
    ASSERT_EQ(m.at("type"), "handset_delta_message") << text;
    for (const Json& d : m.at("deltas")) {
      set(d.at("view_id").get<std::string>(), d.at("property_name").get<std::string>(), d.at("new_value"),
          d.at("state_key").get<std::string>());
    }
  }
  std::string render() const {
    std::string out = "page=" + page;
    for (const auto& [k, v] : values) out += " " + k.first + "." + k.second + "=" + v.first + (v.second.empty() ? "" : "#" + v.second);
    return out;
  }
};

// The stored state of a handset in a panel's terms.
View stored_view(const Json& states) {
  View v;
  for (const auto& [type, elements] : states.items()) {
    if (type == "navigation") {
      v.page = elements.get<std::string>();
      continue;
    }
    for (const auto& [element, wire] : elements.items()) {
      if (wire.is_object() && wire.contains("state_key")) {
        v.set(element, type, wire.at("value"), wire.at("state_key").get<std::string>());
      } else {
        v.set(element, type, wire);
      }
    }
  }
  return v;
}

struct Panel {
  explicit Panel(core::ClientRegistration r) : reg(std::move(r)) {}

  core::ClientRegistration reg;
  std::optional<std::string> handset;
  std::deque<std::string> in_write;  // taken by the session's write, not yet done
  std::deque<std::string> socket;    // written, not yet read
  View view;
};

struct Params {
  uint32_t seed;
  std::optional<std::chrono::milliseconds> window;
};

std::string name_of(const ::testing::TestParamInfo<Params>& info) {
  return "seed" + std::to_string(info.param.seed) + "_" +
         (info.param.window ? std::to_string(info.param.window->count()) + "ms" : std::string("off"));
}

class PanelViews : public ::testing::TestWithParam<Params> {
 protected:
  // Rounds of steps, each ending quiet.
  static constexpr int kRounds = 6;
  static constexpr int kSteps = 50;
  static constexpr int kPanels = 4;

  PanelViews()
      : rng_(GetParam().seed),
        core_(std::make_shared<core::Core>(ioc_.get_executor(), *project(),
                                           core::CoreOptions{.batch_window = GetParam().window})) {
    state_.config = config::AppConfig::defaults();
    state_.core = core_;
    mqtt_.prefix = "p";
    mqtt_.core = core_;
    open_tcp();
    for (int i = 0; i < kPanels; ++i) panels_.emplace_back(core_->register_panel("10.0.0.9").value());
  }
  ~PanelViews() override {
    for (Panel& p : panels_) leave(p);
    ::close(controller_);
    ioc_.run_for(2s);  // the session sees the end and finishes
  }

  uint32_t pick(uint32_t n) { return rng_() % n; }

  void open_tcp() {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    controller_ = fds[1];
    ::fcntl(controller_, F_SETFL, O_NONBLOCK);
    asio::ip::tcp::socket server(ioc_);
    server.assign(asio::ip::tcp::v4(), fds[0]);
    connectors::tcp::TcpConnector connector{120, "tcp-property", core_, 0};
    auto session = std::make_shared<connectors::tcp::Session>(std::move(server), connector,
                                                              std::make_shared<connectors::tcp::SessionStore>());
    asio::co_spawn(ioc_, session->run(), [session](std::exception_ptr) {});
  }

  // One ui.command line, answered through the sentinel that follows it.
  void tcp_command(const Json& command) {
    const std::string lines = json::dump(command) + "\n" + R"({"type":"get_states","handsets":["zz"]})" + "\n";
    ASSERT_EQ(::send(controller_, lines.data(), lines.size(), MSG_NOSIGNAL), static_cast<ssize_t>(lines.size()));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (replies_.find('\n') == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no answer from the controller connection";
      ioc_.run_one_for(5ms);
      char buf[4096];
      ssize_t n = ::recv(controller_, buf, sizeof buf, 0);
      if (n > 0) replies_.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(replies_.substr(0, replies_.find('\n')), R"({"zz":{}})");
    replies_.erase(0, replies_.find('\n') + 1);
  }

  void mqtt_command(const std::string& topic, const Json& command) {
    auto decoded = connectors::mqtt::decode_inbound_command(topic, json::dump(command), mqtt_.prefix);
    ASSERT_TRUE(decoded.ok());
    mqtt_.process_inbound_command(std::move(decoded).value());
  }

  // One request of the panel, through the router.
  void request(Panel& p, const Json& request) {
    bool done = false;
    const std::string text = json::dump(request);  // the router reads it while it runs
    asio::co_spawn(ioc_, ws::client::process_client_message(state_, p.reg.id, "10.0.0.9", text),
                   [&](std::exception_ptr e, std::vector<ws::client::Reply>) {
                     EXPECT_FALSE(e);
                     done = true;
                   });
    while (!done) ioc_.run_one();
  }

  void attach(Panel& p, const std::string& handset) {
    p.handset = handset;
    p.view = View{};  // the handset's layout, fresh
    request(p, Json{{"method", "POST"}, {"path", "/api/v1/set-handset"}, {"body", {{"handset_id", handset}}}});
  }

  void leave(Panel& p) {
    core_->remove_panel(p.reg.id);
    p.reg.outbox->give_up();
  }

  void begin_write(Panel& p) {
    if (!p.in_write.empty()) return;
    while (const panel_road::OutboundText* m = p.reg.outbox->pop()) p.in_write.push_back(m->text());
  }
  void finish_write(Panel& p) {
    if (p.in_write.empty()) return;
    p.reg.outbox->written();
    for (std::string& t : p.in_write) p.socket.push_back(std::move(t));
    p.in_write.clear();
  }
  void read(Panel& p) {
    for (const std::string& t : p.socket) {
      if (p.handset) p.view.apply(*p.handset, t);
    }
    p.socket.clear();
  }

  // The panel renders its own tap at once, from what it shows.
  void render_tap(View& v, const std::string& element) {
    if (element == "go" || element == "back") {
      v.page = element == "go" ? "p2" : "p1";
    } else if (element == "t1" || element == "t2") {
      v.set(element, "uiState", v.get(element, "uiState") == R"("pressed")" ? "default" : "pressed");
    } else if (element == "i3" && v.get(element, "uiState") == R"("selected")") {
      v.set(element, "uiState", "default");
    } else {
      for (const std::string& m : kGroup) v.set(m, "uiState", m == element ? "selected" : "default");
    }
  }

  void tap(Panel& p, const std::string& element) {
    render_tap(p.view, element);
    request(p, Json{{"method", "POST"},
                    {"path", "/api/v1/event"},
                    {"body", {{"handset_id", *p.handset}, {"view_id", element}, {"gesture", "tap"}}}});
  }

  Json random_action() {
    switch (pick(7)) {
      case 0: return {{"name", pick(2) ? "Light" : "Fan"}, {"event", "uiState"}, {"value", pick(2) ? "pressed" : "default"}};
      case 1: {
        const char* member[] = {"One", "Two", "Three"};
        return {{"name", member[pick(3)]}, {"event", "uiState"}, {"value", pick(3) ? "selected" : "default"}};
      }
      case 2: return {{"name", pick(2) ? "Main" : "Second"}, {"event", "navigation"}};
      case 3:
      case 4:
      case 5: {
        // One label written often, with and without a state key.
        Json a = {{"name", pick(4) ? "Label" : "Note"}, {"event", "text"}, {"value", "v" + std::to_string(pick(3))}};
        if (pick(2)) a["state_key"] = "k";
        return a;
      }
      default: return {{"name", "Light"}, {"event", "text"}, {"value", "on" + std::to_string(pick(3))}};
    }
  }

  std::string controller_step() {
    const uint32_t h = pick(2);
    Json actions = Json::array();
    for (uint32_t n = 1 + pick(3); n > 0; --n) actions.push_back(random_action());
    switch (pick(3)) {
      case 0:
        tcp_command(Json{{"UI", kNames[h]}, {"actions", actions}});
        return "tcp " + json::dump(actions) + " on " + kHandsets[h];
      case 1:
        mqtt_command("p/cmd", Json{{"UI", pick(2) ? kNames[h] : kHandsets[h]}, {"actions", actions}});
        return "mqtt " + json::dump(actions) + " on " + kHandsets[h];
      default:
        mqtt_command(std::string("p/ui/") + kNames[h] + "/cmd", Json{{"actions", actions}});
        return "mqtt topic " + json::dump(actions) + " on " + kHandsets[h];
    }
  }

  // One random step; what it did, for the trace.
  std::string step() {
    const uint32_t roll = pick(100);
    Panel& p = panels_[pick(kPanels)];
    const std::string who = "panel " + std::to_string(&p - panels_.data()) + " ";
    if (roll < 28) return controller_step();
    if (roll < 48) {
      if (!p.handset || !p.socket.empty()) return who + "could not tap";
      const char* elements[] = {"t1", "t2", "i1", "i2", "i3", "go", "back"};
      const std::string e = elements[pick(7)];
      tap(p, e);
      return who + "taps " + e + (p.in_write.empty() ? "" : " mid-write");
    }
    if (roll < 63) {
      begin_write(p);
      return who + "begins a write";
    }
    if (roll < 78) {
      finish_write(p);
      return who + "finishes its write";
    }
    if (roll < 92) {
      read(p);
      return who + "reads";
    }
    if (roll < 97) {
      const std::string h = kHandsets[pick(2)];
      attach(p, h);
      return who + "attaches to " + h;
    }
    if (roll < 98) {
      leave(p);
      p = Panel(core_->register_panel("10.0.0.9").value());
      return who + "leaves; a new one comes";
    }
    const auto window = GetParam().window.value_or(2ms);
    const auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(window * (1 + pick(4)) / 2);
    ioc_.run_for(pause);
    return "pause " + std::to_string(pause.count()) + " ms";
  }

  // What a panel newly attached to the handset is sent.
  View snapshot(const std::string& handset) {
    Panel fresh(core_->register_panel("10.0.0.10").value());
    attach(fresh, handset);
    begin_write(fresh);
    finish_write(fresh);
    read(fresh);
    leave(fresh);
    return fresh.view;
  }

  asio::io_context ioc_;
  std::mt19937 rng_;
  std::shared_ptr<core::Core> core_;
  ws::WsState state_;
  connectors::mqtt::MqttConnector mqtt_;
  int controller_ = -1;
  std::string replies_;
  std::vector<Panel> panels_;
};

TEST_P(PanelViews, OnceQuietEveryPanelShowsWhatTheGatewayHolds) {
  std::deque<std::string> trace;
  for (Panel& p : panels_) attach(p, kHandsets[pick(2)]);
  for (int round = 0; round < kRounds && !HasFailure(); ++round) {
    for (int i = 0; i < kSteps && !HasFatalFailure(); ++i) {
      trace.push_back(step());
      if (trace.size() > 40) trace.pop_front();
      ioc_.poll();
    }
    // Quiet: every window closes, every panel writes and reads what is left.
    ioc_.run_for(GetParam().window.value_or(0ms) * 2 + 20ms);
    for (Panel& p : panels_) {
      finish_write(p);
      begin_write(p);
      finish_write(p);
      read(p);
    }
    std::string steps;
    for (const std::string& s : trace) steps += "\n  " + s;
    for (size_t i = 0; i < panels_.size(); ++i) {
      const Panel& p = panels_[i];
      if (!p.handset) continue;
      const View stored = stored_view(core_->states(*p.handset));
      EXPECT_EQ(p.view.render(), stored.render())
          << "round " << round << ", panel " << i << " on " << *p.handset << "; last steps:" << steps;
      EXPECT_EQ(snapshot(*p.handset).render(), stored.render()) << "a new panel on " << *p.handset;
    }
  }
}

std::vector<Params> params() {
  std::vector<Params> out;
  const std::optional<std::chrono::milliseconds> windows[] = {std::nullopt, 1ms, 5ms, 30ms, 300ms};
  uint32_t seed = 1;
  for (const auto& w : windows) {
    for (int i = 0; i < 3; ++i) out.push_back({seed++, w});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Seeds, PanelViews, ::testing::ValuesIn(params()), name_of);

}  // namespace
}  // namespace pelmora::runtime::panel_view

#include "panel_road/road.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "common/json.h"
#include "event/messages.h"

namespace pelmora::panel_road {
namespace {

using namespace std::chrono_literals;
using event::state::Feedback;
using json::Json;

// Messages in short form: "t1=pressed" for a delta of one view (several
// joined by ","), "nav p2" for a navigation.
std::string brief(const std::string& text) {
  const Json m = Json::parse(text);
  if (m.at("type") == "handset_navigation_message") return "nav " + m.at("navigation_action").at("page_id").get<std::string>();
  std::string out;
  for (const auto& d : m.at("deltas")) {
    if (!out.empty()) out += ",";
    out += d.at("view_id").get<std::string>() + "=" + d.at("new_value").get<std::string>();
  }
  return out;
}

event::PanelMessage delta(std::vector<std::pair<std::string, std::string>> changes) {
  event::PanelDelta d{"h", {}};
  for (auto& [view, value] : changes) d.commands.push_back(Feedback{"h", Json(value), "p1", "uiState", "", view});
  return d;
}

event::PanelMessage navigation(const std::string& page) {
  return Json{{"handset_id", "h"},
              {"navigation_action", {{"nav_type", "specific_page"}, {"page_id", page}, {"type", "navigation"}}},
              {"type", event::kNavigationMessageType}};
}

class RoadTest : public ::testing::Test {
 protected:
  void open(std::optional<std::chrono::milliseconds> window) {
    road.emplace(ioc.get_executor(), window, [](const std::string&, const std::string&) {});
    for (auto* p : {&a, &b}) {
      *p = road->hub().register_client("10.0.0.1").value();
      road->hub().attach_client_to_handset(p->id, "h");
    }
  }

  // What the panel has been sent so far; it counts as written.
  static std::vector<std::string> read(const ClientRegistration& c) {
    std::vector<std::string> out;
    while (const OutboundText* m = c.outbox->pop()) out.push_back(brief(m->text()));
    c.outbox->written();
    return out;
  }
  using Seen = std::vector<std::string>;

  boost::asio::io_context ioc;
  std::optional<PanelRoad> road;
  ClientRegistration a, b;
};

TEST_F(RoadTest, WithoutBatchingEveryMessageGoesOutAtOnceInOrder) {
  open(std::nullopt);
  road->send("h", delta({{"t1", "pressed"}}));
  road->send("h", navigation("p2"));
  road->send("h", delta({{"t1", "default"}}));
  for (auto* p : {&a, &b}) EXPECT_EQ(read(*p), (Seen{"t1=pressed", "nav p2", "t1=default"}));
}

TEST_F(RoadTest, ABatchWaitsForItsWindowUnlessSomethingMustNotOvertakeIt) {
  open(50ms);
  road->send("h", delta({{"t1", "pressed"}, {"t2", "pressed"}}));
  road->send("h", delta({{"t1", "default"}}));
  EXPECT_EQ(read(a), Seen{});
  ioc.run_one();  // the window closes
  EXPECT_EQ(read(a), Seen{"t1=default,t2=pressed"});

  // A navigation takes the batch out before it.
  road->send("h", delta({{"t1", "pressed"}}));
  road->send("h", navigation("p2"));
  EXPECT_EQ(read(a), (Seen{"t1=pressed", "nav p2"}));

  // So does a gesture's result: the others get the batch first.
  road->send("h", delta({{"t2", "default"}}));
  road->send_gesture_result("h", b.id, {delta({{"t9", "pressed"}})});
  EXPECT_EQ(read(a), (Seen{"t2=default", "t9=pressed"}));
  EXPECT_EQ(read(b), (Seen{"t1=default,t2=pressed", "t1=pressed", "nav p2", "t2=default"}));

  // And an attaching panel's snapshot: the batch goes to those already
  // there, the snapshot alone to the newcomer.
  road->send("h", delta({{"t1", "default"}}));
  ClientRegistration c = road->hub().register_client("10.0.0.3").value();
  road->attach(c.id, "h", [] { return std::vector<event::PanelMessage>{navigation("p2"), delta({{"t1", "default"}})}; });
  EXPECT_EQ(read(a), Seen{"t1=default"});
  EXPECT_EQ(read(c), (Seen{"nav p2", "t1=default"}));
}

// The sender of a gesture gets its result only when it still holds,
// unwritten, a change to what the gesture changed: its view was stale.
TEST_F(RoadTest, AGestureEchoesToItsSenderOnlyOverAStaleView) {
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> window;
    std::vector<std::pair<std::string, std::string>> pending;  // the controller's change before the tap
    enum { kQueued, kTaken, kWritten } state;                    // how far the sender's session got with it
    Seen sender_reads;                                            // after the tap on t1
  };
  const Case cases[] = {
      {"in the batch", 50ms, {{"t1", "pressed"}}, Case::kQueued, {"t1=pressed", "t1=default"}},
      {"queued", std::nullopt, {{"t1", "pressed"}}, Case::kQueued, {"t1=pressed", "t1=default"}},
      {"taken but not yet written", std::nullopt, {{"t1", "pressed"}}, Case::kTaken, {"t1=pressed", "t1=default"}},
      {"written", std::nullopt, {{"t1", "pressed"}}, Case::kWritten, {"t1=pressed"}},
      {"another element", std::nullopt, {{"t2", "pressed"}}, Case::kQueued, {"t2=pressed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open(c.window);
    road->send("h", delta(c.pending));
    Seen sender_reads;
    if (c.state != Case::kQueued) {
      const OutboundText* m = b.outbox->pop();
      ASSERT_NE(m, nullptr);
      sender_reads.push_back(brief(m->text()));
      if (c.state == Case::kWritten) b.outbox->written();
    }
    road->send_gesture_result("h", b.id, {delta({{"t1", "default"}})});
    for (const std::string& s : read(b)) sender_reads.push_back(s);
    EXPECT_EQ(sender_reads, c.sender_reads);
    // The others always get the result, behind the change.
    Seen expected{brief(event::panel_message_text(delta(c.pending))), "t1=default"};
    EXPECT_EQ(read(a), expected);
  }
}

}  // namespace
}  // namespace pelmora::panel_road

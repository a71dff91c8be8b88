#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "logging/log.h"
#include "ws/client/request.h"
#include "ws/ws_fixture.h"

namespace pelmora::ws::client {
namespace {

using json::Json;
using testing::run;

class RouterTest : public ::testing::Test {
 protected:
  std::vector<Json> send(const hub::ClientRegistration& c, const Json& request) {
    std::vector<Json> out;
    for (const Reply& r : run(process_client_message(f.state(), c.id, "192.0.2.7", json::dump(request))))
      out.push_back(Json::parse(*r.text));
    return out;
  }
  static Json set_handset(Json id) {
    return {{"method", "POST"}, {"path", "/api/v1/set-handset"}, {"body", {{"handset_id", id}}}};
  }
  static Json event(Json body) { return {{"method", "POST"}, {"path", "/api/v1/event"}, {"body", body}}; }

  testing::ServiceFixture f;
  hub::WsHub& hub() { return *f.state().hub; }
};

TEST_F(RouterTest, SetHandsetNeedsNonEmptyStringId) {
  auto c = hub().register_client(16);
  for (Json bad : {Json(""), Json(5), Json(nullptr)}) {
    EXPECT_TRUE(send(c, set_handset(bad)).empty()) << bad;
    EXPECT_FALSE(hub().handset_of(c.id).has_value()) << bad;
  }
  EXPECT_TRUE(send(c, {{"method", "POST"}, {"path", "/api/v1/set-handset"}}).empty());
  // An id the project does not know still attaches, with nothing to replay.
  EXPECT_TRUE(send(c, set_handset("elsewhere")).empty());
  EXPECT_EQ(hub().handset_of(c.id), "elsewhere");
  auto replies = send(c, set_handset("h1"));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["type"], "handset_delta_message");
  EXPECT_EQ(hub().handset_of(c.id), "h1");
}

TEST_F(RouterTest, GestureReachesOtherPanelsWithOneSharedTextAndNeverTheSender) {
  auto sender = hub().register_client(16);
  auto b = hub().register_client(16);
  auto c = hub().register_client(16);
  for (auto* r : {&sender, &b, &c}) std::ignore = send(*r, set_handset("h1"));
  auto events = f.bus->ui_event_tx.subscribe();

  // An empty id falls back to the name.
  EXPECT_TRUE(send(sender, event({{"handset_id", ""}, {"handset_name", "Lobby"}, {"view_id", "t1"}, {"gesture", "tap"}}))
                  .empty());
  EXPECT_EQ(sender.outbound.size(), 0u);
  auto mb = b.outbound.try_receive();
  auto mc = c.outbound.try_receive();
  ASSERT_TRUE(mb && mc);
  EXPECT_TRUE(mb->shares_with(*mc));
  EXPECT_EQ(mb->message_type(), "handset_delta_message");
  Json msg = json::parse(mb->text()).value();
  EXPECT_EQ(msg["deltas"][0]["new_value"], "pressed");

  auto first = events.try_receive();
  auto second = events.try_receive();
  ASSERT_TRUE(first.is_item() && second.is_item());
  EXPECT_EQ(first.item->text(), R"({"Client":"192.0.2.7","UI":{"Lobby":{"event":"tap","object":"Lamp"}}})");
  EXPECT_EQ(second.item->text(),
            R"({"Client":"192.0.2.7","UI":{"Lobby":{"event":"value_changed","object":"Lamp","value":"pressed"}}})");
  EXPECT_EQ(events.try_receive().kind, bus::BroadcastResult<bus::UiEvent>::Kind::kEmpty);
}

// An operator reads each published document once, after a message.
TEST_F(RouterTest, EachGestureDocumentIsLoggedOnceAfterAMessage) {
  setenv("NO_COLOR", "1", 1);
  logging::init("info");
  auto sender = hub().register_client(16);
  std::ignore = send(sender, set_handset("h1"));
  ::testing::internal::CaptureStdout();
  std::ignore = send(sender, event({{"handset_name", "Lobby"}, {"view_id", "t1"}, {"gesture", "tap"}}));
  std::string out = ::testing::internal::GetCapturedStdout();
  const std::string head = " INFO panel ui.event client_id=" + hub::client_id_text(sender.id) + " evt=";
  EXPECT_NE(out.find(head + R"({"Client":"192.0.2.7","UI":{"Lobby":{"event":"tap","object":"Lamp"}}})" "\n"),
            std::string::npos) << out;
  EXPECT_NE(out.find(head + R"({"Client":"192.0.2.7","UI":{"Lobby":{"event":"value_changed","object":"Lamp",)"
                            R"("value":"pressed"}}})" "\n"),
            std::string::npos) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
}

TEST_F(RouterTest, HiddenViewsAndUnknownHandsetsLeaveTheEngineAlone) {
  auto a = hub().register_client(16);
  auto b = hub().register_client(16);
  std::ignore = send(b, set_handset("h1"));
  auto events = f.bus->ui_event_tx.subscribe();

  std::ignore = send(a, event({{"handset_id", "h1"}, {"view_id", "t1hidden"}, {"gesture", "tap"}}));
  EXPECT_EQ(events.try_receive().kind, bus::BroadcastResult<bus::UiEvent>::Kind::kEmpty);
  // A name that names no handset: a document, no engine call.
  std::ignore = send(a, event({{"handset_name", "Nobody"}, {"view_id", "t1"}, {"gesture", "tap"}}));
  EXPECT_TRUE(events.try_receive().is_item());
  EXPECT_EQ(events.try_receive().kind, bus::BroadcastResult<bus::UiEvent>::Kind::kEmpty);
  EXPECT_EQ(b.outbound.size(), 0u);
  // The toggle is untouched: the next tap still presses it.
  std::ignore = send(a, event({{"handset_id", "h1"}, {"view_id", "t1"}, {"gesture", "tap"}}));
  auto m = b.outbound.try_receive();
  ASSERT_TRUE(m);
  EXPECT_EQ(json::parse(m->text()).value()["deltas"][0]["new_value"], "pressed");
}

}  // namespace
}  // namespace pelmora::ws::client

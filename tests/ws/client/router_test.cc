#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "logging/log.h"
#include "ws/client/request.h"
#include "ws/ws_fixture.h"

namespace pelmora::ws::client {
namespace {

using json::Json;

class RouterTest : public ::testing::Test {
 protected:
  std::vector<Json> send(const hub::ClientRegistration& c, const Json& request) {
    std::vector<Json> out;
    for (const Reply& r : f.run(process_client_message(f.state(), c.id, "192.0.2.7", json::dump(request))))
      out.push_back(Json::parse(*r.text));
    return out;
  }
  static Json set_handset(Json id) {
    return {{"method", "POST"}, {"path", "/api/v1/set-handset"}, {"body", {{"handset_id", id}}}};
  }
  static Json event(Json body) { return {{"method", "POST"}, {"path", "/api/v1/event"}, {"body", body}}; }

  hub::ClientRegistration client() { return hub().register_client(16).value(); }
  bool attached(const hub::ClientRegistration& c, const std::string& handset_id) {
    auto ids = hub().clients_of(handset_id);
    return std::find(ids.begin(), ids.end(), c.id) != ids.end();
  }
  bus::UiEventSubscription subscribe() { return f.bus->ui_event_tx.subscribe(f.ioc.get_executor()); }

  testing::ServiceFixture f;
  hub::WsHub& hub() { return *f.state().hub; }
};

TEST_F(RouterTest, SetHandsetNeedsNonEmptyStringId) {
  auto c = client();
  for (Json bad : {Json(""), Json(5), Json(nullptr)}) {
    EXPECT_TRUE(send(c, set_handset(bad)).empty()) << bad;
    for (const char* h : {"", "5", "null"}) EXPECT_FALSE(attached(c, h)) << bad;
  }
  EXPECT_TRUE(send(c, {{"method", "POST"}, {"path", "/api/v1/set-handset"}}).empty());
  // An id the project does not know still attaches, with nothing to replay.
  EXPECT_TRUE(send(c, set_handset("elsewhere")).empty());
  EXPECT_TRUE(attached(c, "elsewhere"));
  auto replies = send(c, set_handset("h1"));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["type"], "handset_delta_message");
  EXPECT_TRUE(attached(c, "h1"));
  EXPECT_FALSE(attached(c, "elsewhere"));
}

TEST_F(RouterTest, GestureReachesOtherPanelsWithOneSharedTextAndNeverTheSender) {
  auto sender = client();
  auto b = client();
  auto c = client();
  for (auto* r : {&sender, &b, &c}) std::ignore = send(*r, set_handset("h1"));
  auto events = subscribe();

  // An empty id falls back to the name.
  EXPECT_TRUE(send(sender, event({{"handset_id", ""}, {"handset_name", "Lobby"}, {"view_id", "t1"}, {"gesture", "tap"}}))
                  .empty());
  EXPECT_EQ(sender.outbox->size(), 0u);
  auto mb = b.outbox->pop();
  auto mc = c.outbox->pop();
  ASSERT_TRUE(mb && mc);
  EXPECT_TRUE(mb->shares_with(*mc));
  EXPECT_EQ(mb->message_type(), "handset_delta_message");
  Json msg = json::parse(mb->text()).value();
  EXPECT_EQ(msg["deltas"][0]["new_value"], "pressed");

  auto first = events.try_receive();
  auto second = events.try_receive();
  ASSERT_TRUE(first && first->item && second && second->item);
  EXPECT_EQ(first->item->text(), R"({"Client":"192.0.2.7","UI":{"Lobby":{"event":"tap","object":"Lamp"}}})");
  EXPECT_EQ(second->item->text(),
            R"({"Client":"192.0.2.7","UI":{"Lobby":{"event":"value_changed","object":"Lamp","value":"pressed"}}})");
  EXPECT_FALSE(events.try_receive());
}

// An operator reads each published document once, after a message.
TEST_F(RouterTest, EachGestureDocumentIsLoggedOnceAfterAMessage) {
  setenv("NO_COLOR", "1", 1);
  logging::init("info");
  auto sender = client();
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
  auto a = client();
  auto b = client();
  std::ignore = send(b, set_handset("h1"));
  auto events = subscribe();

  std::ignore = send(a, event({{"handset_id", "h1"}, {"view_id", "t1hidden"}, {"gesture", "tap"}}));
  EXPECT_FALSE(events.try_receive());
  // A name that names no handset: a document, no engine call.
  std::ignore = send(a, event({{"handset_name", "Nobody"}, {"view_id", "t1"}, {"gesture", "tap"}}));
  auto doc = events.try_receive();
  EXPECT_TRUE(doc && doc->item);
  EXPECT_FALSE(events.try_receive());
  EXPECT_EQ(b.outbox->size(), 0u);
  // The toggle is untouched: the next tap still presses it.
  std::ignore = send(a, event({{"handset_id", "h1"}, {"view_id", "t1"}, {"gesture", "tap"}}));
  auto m = b.outbox->pop();
  ASSERT_TRUE(m);
  EXPECT_EQ(json::parse(m->text()).value()["deltas"][0]["new_value"], "pressed");
}

}  // namespace
}  // namespace pelmora::ws::client

/*
 * Drives process_client_message, the entry point for a panel's JSON request, against a
 * ServiceFixture and checks where each effect lands. A request goes in as text from a fixed client
 * address, and its direct replies come back as a list. Messages for attached panels are read from
 * each registration's outbox, and documents published for the engine are read from a UI event
 * subscription. Tests register panels, attach them with set-handset, then send gestures through
 * the event path and compare outboxes, subscription items and log lines.
 */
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
  // Runs the request to completion on the fixture and parses the text of each Reply. An empty
  // result means no direct reply, which is how the attach and event paths answer, even when they
  // succeed.
  std::vector<Json> send(const core::ClientRegistration& c, const Json& request) {
    std::vector<Json> out;
    for (const Reply& r : f.run(process_client_message(f.state(), c.id, "192.0.2.7", json::dump(request))))
      out.push_back(Json::parse(*r.text));
    return out;
  }
  // Takes any JSON as the id, so tests can send numbers and null as well as strings.
  static Json set_handset(Json id) {
    return {{"method", "POST"}, {"path", "/api/v1/set-handset"}, {"body", {{"handset_id", id}}}};
  }
  static Json event(Json body) { return {{"method", "POST"}, {"path", "/api/v1/event"}, {"body", body}}; }

  core::ClientRegistration client() { return f.core->register_panel("192.0.2.7").value(); }
  core::UiEventSubscription subscribe() { return f.core->subscribe_ui_events(f.ioc.get_executor()); }
  // The messages that reached the client since last asked.
  static std::vector<Json> got(const core::ClientRegistration& c) {
    std::vector<Json> out;
    for (const std::string& text : testing::drain(c)) out.push_back(Json::parse(text));
    return out;
  }

  testing::ServiceFixture f;
};

// The snapshot of an attach is no reply: it reaches the panel on the panel
// road, in order with the handset's other messages.
TEST_F(RouterTest, SetHandsetNeedsNonEmptyStringId) {
  auto c = client();
  auto tapper = client();
  auto tap = [&](const char* handset) {
    std::ignore = send(tapper, event({{"handset_id", handset}, {"view_id", "t1"}, {"gesture", "tap"}}));
  };
  // An empty string, a number and null are each refused without a reply, and a body with no
  // handset_id at all is refused the same way.
  for (Json bad : {Json(""), Json(5), Json(nullptr)}) {
    EXPECT_TRUE(send(c, set_handset(bad)).empty()) << bad;
  }
  EXPECT_TRUE(send(c, {{"method", "POST"}, {"path", "/api/v1/set-handset"}}).empty());
  // c has not attached yet, so this tap reaches nothing of c's.
  tap("");
  EXPECT_TRUE(got(c).empty());
  // An id the project does not know still attaches, with nothing to replay.
  EXPECT_TRUE(send(c, set_handset("elsewhere")).empty());
  EXPECT_TRUE(got(c).empty());
  EXPECT_TRUE(send(c, set_handset("h1")).empty());
  auto snapshot = got(c);
  // Attaching to h1 gives exactly one snapshot, a handset_delta_message, and it arrives through
  // the outbox rather than as a reply.
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(snapshot[0]["type"], "handset_delta_message");
  // Attached to h1 alone now.
  tap("h1");
  // Only the h1 tap reaches c, so the h1 attach replaced the earlier attach to the unknown id.
  tap("elsewhere");
  auto after = got(c);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0]["handset_id"], "h1");
}

TEST_F(RouterTest, GestureReachesOtherPanelsWithOneSharedTextAndNeverTheSender) {
  auto sender = client();
  auto b = client();
  auto c = client();
  for (auto* r : {&sender, &b, &c}) {
    std::ignore = send(*r, set_handset("h1"));
    testing::drain(*r);
  }
  auto events = subscribe();

  // An empty id falls back to the name.
  EXPECT_TRUE(send(sender, event({{"handset_id", ""}, {"handset_name", "Lobby"}, {"view_id", "t1"}, {"gesture", "tap"}}))
                  .empty());
  // The sender hears nothing back, neither as a reply nor in its outbox.
  EXPECT_TRUE(testing::drain(sender).empty());
  const panel_road::OutboundText* mb = b.outbox->pop();
  const panel_road::OutboundText* mc = c.outbox->pop();
  ASSERT_TRUE(mb && mc);
  EXPECT_EQ(mb->text().data(), mc->text().data());  // one shared text
  EXPECT_EQ(mb->message_type(), "handset_delta_message");
  // The tap presses the toggle, so the first delta's new value is pressed.
  Json msg = json::parse(mb->text()).value();
  EXPECT_EQ(msg["deltas"][0]["new_value"], "pressed");

  // One tap publishes two documents, in order: the gesture, then the value change it caused. Both
  // are keyed by the handset name Lobby and the object Lamp, and carry the sender's address as
  // Client.
  auto first = events.try_receive();
  auto second = events.try_receive();
  ASSERT_TRUE(first && first->item && second && second->item);
  EXPECT_EQ(first->item->text, R"({"Client":"192.0.2.7","UI":{"Lobby":{"event":"tap","object":"Lamp"}}})");
  EXPECT_EQ(second->item->text,
            R"({"Client":"192.0.2.7","UI":{"Lobby":{"event":"value_changed","object":"Lamp","value":"pressed"}}})");
  EXPECT_FALSE(events.try_receive());
}

// An operator reads each published document once, after a message.
TEST_F(RouterTest, EachGestureDocumentIsLoggedOnceAfterAMessage) {
  // Colour is turned off so the captured lines can be matched literally. The info level lets the
  // ui.event lines through.
  setenv("NO_COLOR", "1", 1);
  logging::init("info");
  auto sender = client();
  std::ignore = send(sender, set_handset("h1"));
  ::testing::internal::CaptureStdout();
  std::ignore = send(sender, event({{"handset_name", "Lobby"}, {"view_id", "t1"}, {"gesture", "tap"}}));
  std::string out = ::testing::internal::GetCapturedStdout();
  // Each document is one log line: level, source, ui.event, the sender's client id, then the
  // document text after evt=.
  const std::string head = " INFO panel ui.event client_id=" + core::client_id_text(sender.id) + " evt=";
  EXPECT_NE(out.find(head + R"({"Client":"192.0.2.7","UI":{"Lobby":{"event":"tap","object":"Lamp"}}})" "\n"),
            std::string::npos) << out;
  EXPECT_NE(out.find(head + R"({"Client":"192.0.2.7","UI":{"Lobby":{"event":"value_changed","object":"Lamp",)"
                            R"("value":"pressed"}}})" "\n"),
            std::string::npos) << out;
  // Exactly two newlines, so neither document is logged twice and nothing else prints during the
  // event.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
}

TEST_F(RouterTest, HiddenViewsAndUnknownHandsetsLeaveTheEngineAlone) {
  auto a = client();
  auto b = client();
  std::ignore = send(b, set_handset("h1"));
  testing::drain(b);
  auto events = subscribe();

  // A tap on the view t1hidden publishes no document.
  std::ignore = send(a, event({{"handset_id", "h1"}, {"view_id", "t1hidden"}, {"gesture", "tap"}}));
  EXPECT_FALSE(events.try_receive());
  // A name that names no handset: a document, no engine call.
  std::ignore = send(a, event({{"handset_name", "Nobody"}, {"view_id", "t1"}, {"gesture", "tap"}}));
  // An unknown name yields exactly one document, and no delta reaches b.
  auto doc = events.try_receive();
  EXPECT_TRUE(doc && doc->item);
  EXPECT_FALSE(events.try_receive());
  EXPECT_TRUE(testing::drain(b).empty());
  // The toggle is untouched: the next tap still presses it.
  std::ignore = send(a, event({{"handset_id", "h1"}, {"view_id", "t1"}, {"gesture", "tap"}}));
  // b, the only client attached to h1, gets exactly one delta. Had an earlier event pressed the
  // toggle, this tap would not read pressed.
  auto m = got(b);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0]["deltas"][0]["new_value"], "pressed");
}

}  // namespace
}  // namespace pelmora::ws::client

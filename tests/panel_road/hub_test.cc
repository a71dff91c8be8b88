/*
 * Exercises WsHub, which keeps a bounded outbox for each registered client and groups clients
 * under a handset so that one send fans out to all of them. Clients register with a queue capacity
 * and a peer, attach to one handset at a time, and the test reads their outboxes the way a session
 * would: pop each message, then call written(). When a push overflows an outbox, the client is
 * evicted with one warning on stdout and reported through the leave callback given to the hub, the
 * same callback a removal uses. The tests capture stdout and the leaves vector to check both.
 */
#include "panel_road/hub.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "logging/log.h"

namespace pelmora::panel_road {
namespace {

// The text must match the hub's log line exactly, because count_of counts its occurrences in
// captured stdout.
constexpr char kEvictWarning[] = "ws outbound queue full; evicting slow client";

// Each search restarts one past the previous match, so overlapping matches count: "abab" in
// "ababab" is found at 0 and at 2, giving 2.
size_t count_of(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
  return n;
}

class HubTest : public ::testing::Test {
 protected:
  // Logging is initialised at warn before each test, so the eviction warning reaches the captured
  // stdout; NO_COLOR is set before that call.
  void SetUp() override {
    setenv("NO_COLOR", "1", 1);
    logging::init("warn");
  }

  static OutboundText msg(const std::string& text, Touched touched = {}) {
    return OutboundText("handset_delta_message", text, std::move(touched));
  }

  ClientRegistration client(size_t capacity = 8, std::string peer = "10.0.0.1") {
    return hub.register_client(std::move(peer), capacity).value();
  }

  // Pops everything, then calls written(): a popped message counts as taken but stays held until
  // written() is called, so skipping it would leave holds() true.
  static std::vector<std::string> drain(ClientRegistration& c) {
    std::vector<std::string> out;
    while (const OutboundText* m = c.outbox->pop()) out.push_back(m->text());
    c.outbox->written();
    return out;
  }

  // handset:peer of every leave reported.
  std::vector<std::string> leaves;
  // Declared after leaves, so the callback's target exists for as long as the hub does.
  WsHub hub{[this](const std::string& handset, const std::string& peer) { leaves.push_back(handset + ":" + peer); }};
};

// The canonical text of a UUID is 36 characters; index 14 is the version digit and index 19 must
// be 8, 9, a or b for the standard variant.
TEST_F(HubTest, ClientsGetDistinctVersion4Ids) {
  auto a = client();
  auto b = client();
  EXPECT_NE(a.id, b.id);
  const std::string text = client_id_text(a.id);
  ASSERT_EQ(text.size(), 36u);
  EXPECT_EQ(text[14], '4');
  EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
}

// The 1025th message evicts the client once; the eviction is a leave like
// any other, reported once, and what was queued before stays readable.
TEST_F(HubTest, The1025thMessageEvictsTheClientOnceAndReportsItsLeave) {
  // The loop queues 1024 messages without closing the outbox, so the push of "1024" is the first
  // to overflow.
  auto c = client(WsHub::kQueueCapacity, "10.0.0.7");
  auto other = client(WsHub::kQueueCapacity);
  hub.attach_client_to_handset(c.id, "h1");
  hub.attach_client_to_handset(other.id, "h1");
  for (int i = 0; i < 1024; ++i) hub.enqueue_for_client(c.id, msg(std::to_string(i)));
  EXPECT_FALSE(c.outbox->closed());

  ::testing::internal::CaptureStdout();
  hub.enqueue_for_client(c.id, msg("1024"));
  // A second overflow after the eviction must add no further warning, since count_of expects
  // exactly one.
  hub.enqueue_for_client(c.id, msg("1025"));
  // Sent after the eviction, so only the other client receives it.
  hub.send_to_handset("h1", msg("later"));
  std::string log = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(count_of(log, kEvictWarning), 1u) << log;
  EXPECT_NE(log.find(std::string(kEvictWarning) + " client_id=" + client_id_text(c.id)), std::string::npos) << log;
  EXPECT_TRUE(c.outbox->closed());
  EXPECT_EQ(leaves, std::vector<std::string>{"h1:10.0.0.7"});
  // The session's own final removal finds nothing more to report.
  hub.remove_client(c.id);
  EXPECT_EQ(leaves.size(), 1u);
  // Eviction closes the outbox for new pushes but leaves the 1024 messages already queued
  // readable.
  EXPECT_EQ(drain(c).size(), 1024u);
  EXPECT_EQ(drain(other), std::vector<std::string>{"later"});
}

// The same eviction in a fan-out: the full client goes, the others get the
// message and every later one.
TEST_F(HubTest, AFanOutEvictsOnlyTheFullClient) {
  // With capacity 2, messages 0 and 1 fit, message 2 evicts this client, and message 3 skips it; a
  // and b receive all four.
  auto full = client(2);
  auto a = client();
  auto b = client();
  for (auto* c : {&full, &a, &b}) hub.attach_client_to_handset(c->id, "h");
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 4; ++i) hub.send_to_handset("h", msg(std::to_string(i)));
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(count_of(log, kEvictWarning), 1u) << log;
  EXPECT_TRUE(full.outbox->closed());
  EXPECT_EQ(leaves, std::vector<std::string>{"h:10.0.0.1"});
  EXPECT_EQ(drain(a), (std::vector<std::string>{"0", "1", "2", "3"}));
  EXPECT_EQ(drain(b), (std::vector<std::string>{"0", "1", "2", "3"}));
  EXPECT_EQ(drain(full), (std::vector<std::string>{"0", "1"}));
}

TEST_F(HubTest, AttachMovesBetweenHandsets) {
  auto a = client();
  auto b = client();
  hub.attach_client_to_handset(a.id, "A");
  hub.attach_client_to_handset(a.id, "A");  // again: kept once
  hub.send_to_handset("A", msg("to A"));
  EXPECT_EQ(drain(a), std::vector<std::string>{"to A"});

  // Each attach moves the client, so the sends reach nobody for A and B, a for C and b for D.
  hub.attach_client_to_handset(a.id, "B");
  hub.attach_client_to_handset(b.id, "C");
  hub.attach_client_to_handset(a.id, "C");
  hub.attach_client_to_handset(b.id, "D");
  for (const char* h : {"A", "B", "C", "D"}) hub.send_to_handset(h, msg(std::string("to ") + h));
  EXPECT_EQ(drain(a), std::vector<std::string>{"to C"});
  EXPECT_EQ(drain(b), std::vector<std::string>{"to D"});
  // A move is no leave; the removal reports the handset it ended on.
  EXPECT_TRUE(leaves.empty());
  hub.remove_client(a.id);
  EXPECT_EQ(leaves, std::vector<std::string>{"C:10.0.0.1"});
}

TEST_F(HubTest, RemovalClosesTheOutboxAndReportsOnlyAttachedClientsOnce) {
  auto attached = client();
  auto loose = client();
  hub.attach_client_to_handset(attached.id, "h");
  hub.remove_client(attached.id);
  // The second removal finds the client gone and reports nothing, which keeps leaves at one entry.
  hub.remove_client(attached.id);
  EXPECT_TRUE(attached.outbox->closed());
  hub.remove_client(loose.id);
  EXPECT_TRUE(loose.outbox->closed());
  EXPECT_EQ(leaves, std::vector<std::string>{"h:10.0.0.1"});

  // A removed client cannot come back through attach, nor take messages.
  hub.attach_client_to_handset(attached.id, "h");
  hub.send_to_handset("h", msg("x"));
  hub.enqueue_for_client(loose.id, msg("y"));
  EXPECT_TRUE(drain(attached).empty());
  EXPECT_TRUE(drain(loose).empty());
}

TEST_F(HubTest, SendToHandsetExceptLeavesOneOutAndSharesTheText) {
  auto c1 = client();
  auto c2 = client();
  auto c3 = client();
  auto elsewhere = client();
  for (auto* c : {&c1, &c2, &c3}) hub.attach_client_to_handset(c->id, "h");
  hub.attach_client_to_handset(elsewhere.id, "other");

  OutboundText m = msg(R"({"type":"handset_delta_message"})");
  hub.send_to_handset_except("h", c2.id, m);
  const OutboundText* got1 = c1.outbox->pop();
  const OutboundText* got3 = c3.outbox->pop();
  ASSERT_TRUE(got1);
  ASSERT_TRUE(got3);
  // One text, shared.
  EXPECT_EQ(got1->text().data(), m.text().data());
  EXPECT_EQ(got3->text().data(), m.text().data());
  EXPECT_EQ(got1->message_type(), "handset_delta_message");
  EXPECT_TRUE(drain(c2).empty());
  EXPECT_TRUE(drain(elsewhere).empty());

  hub.send_to_handset("nobody-here", m);  // nothing happens
}

TEST_F(HubTest, DeliveryToAGivenUpOutboxRemovesTheClientSilently) {
  auto c = client();
  auto keep = client();
  hub.attach_client_to_handset(c.id, "h");
  hub.attach_client_to_handset(keep.id, "h");
  // After give_up, the next delivery removes the client without writing any log line, unlike an
  // overflow eviction.
  c.outbox->give_up();

  ::testing::internal::CaptureStdout();
  hub.send_to_handset("h", msg("x"));
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(log, "");
  EXPECT_TRUE(c.outbox->closed());
  EXPECT_EQ(drain(keep), std::vector<std::string>{"x"});
  EXPECT_TRUE(drain(c).empty());
}

// A message stays held from its push until the write of it is done: taken
// for a write is not yet written.
TEST_F(HubTest, HoldsWhatIsNotYetWritten) {
  auto c = client();
  hub.attach_client_to_handset(c.id, "h");
  // A message touching {fan, light} is held for light but not for lamp or for the page flag; a
  // message carrying the page flag is held for page.
  const Touched light{{"light"}, false};
  const Touched page{{}, true};
  EXPECT_FALSE(hub.holds(c.id, light));
  hub.send_to_handset("h", msg("1", Touched{{"fan", "light"}, false}));
  EXPECT_TRUE(hub.holds(c.id, light));
  EXPECT_FALSE(hub.holds(c.id, page));
  EXPECT_FALSE(hub.holds(c.id, Touched{{"lamp"}, false}));
  // Popping alone keeps the message held; only written() releases it.
  ASSERT_TRUE(c.outbox->pop());
  EXPECT_TRUE(hub.holds(c.id, light));
  c.outbox->written();
  EXPECT_FALSE(hub.holds(c.id, light));
  hub.send_to_handset("h", msg("nav", page));
  EXPECT_TRUE(hub.holds(c.id, page));
  // A freshly registered client has nothing pushed to it, so it holds nothing.
  EXPECT_FALSE(hub.holds(client().id, page));
}

// The session hears of a push into its empty outbox and of the close, once
// each; pushes into a queue it has not drained yet call nothing.
TEST_F(HubTest, TheOutboxCallsItsSessionOnlyWhenItBecomesReady) {
  auto c = client(16);
  hub.attach_client_to_handset(c.id, "h");
  int calls = 0;
  // Counts the calls: the first push into the empty outbox gives 1, the two following give
  // nothing, the push after draining gives 2, and removal gives 3.
  c.outbox->on_ready([&] { ++calls; });
  for (int i = 0; i < 3; ++i) hub.send_to_handset("h", msg(std::to_string(i)));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(drain(c).size(), 3u);
  hub.send_to_handset("h", msg("again"));
  EXPECT_EQ(calls, 2);
  hub.remove_client(c.id);
  EXPECT_EQ(calls, 3);
  c.outbox->give_up();
  // A push after give_up is refused with kGivenUp and does not call the session.
  EXPECT_EQ(c.outbox->push(msg("late")), ClientOutbox::Push::kGivenUp);
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace pelmora::panel_road

/*
 * Exercises WsHub, which registers clients with bounded outboxes, keeps each client attached to at
 * most one handset and fans messages out to a handset's clients. Each test registers clients with
 * a queue capacity, attaches them, delivers through enqueue_for_client, send_to_handset or
 * send_to_handset_except, then pops the outboxes directly. Eviction and removal show up as closed
 * outboxes, changed clients_of lists and the warning line captured from standard output. SetUp
 * keeps that output plain by turning colour off and logging at the warn level.
 */
#include "ws/hub/hub.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "logging/log.h"

namespace pelmora::ws::hub {
namespace {

// The warning an eviction logs. Tests count it to show that each eviction is reported exactly
// once.
constexpr char kEvictWarning[] = "ws outbound queue full; evicting slow client";

// Each search restarts one past the last hit, so overlapping matches count: "aaa" holds "aa"
// twice.
size_t count_of(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
  return n;
}

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("NO_COLOR", "1", 1);
    logging::init("warn");
  }

  static OutboundText msg(const std::string& text) { return OutboundText("handset_delta_message", text); }

  ClientRegistration client(size_t capacity = 8) { return hub.register_client(capacity).value(); }

  // Pops until the outbox is empty. The eviction test relies on a closed outbox still giving up
  // what was queued before the close.
  static std::vector<std::string> drain(ClientRegistration& c) {
    std::vector<std::string> out;
    while (auto m = c.outbox->pop()) out.push_back(m->text());
    return out;
  }

  WsHub hub;
};

// Ids print as 36-character UUID text, with the version digit 4 at index 14 and one of 8, 9, a or
// b at index 19.
TEST_F(HubTest, ClientsGetDistinctVersion4Ids) {
  auto a = client();
  auto b = client();
  EXPECT_NE(a.id, b.id);
  const std::string text = client_id_text(a.id);
  ASSERT_EQ(text.size(), 36u);
  EXPECT_EQ(text[14], '4');
  EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
}

TEST_F(HubTest, The1025thMessageEvictsTheClientOnce) {
  // The default capacity is taken to be 1024 here: 1024 pushes fit, and the 1025th overflows.
  auto c = client(WsHub::kDefaultQueueCapacity);
  auto other = client(WsHub::kDefaultQueueCapacity);
  hub.attach_client_to_handset(c.id, "h1");
  hub.attach_client_to_handset(other.id, "h1");
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(hub.enqueue_for_client(c.id, msg(std::to_string(i))));
  EXPECT_FALSE(c.outbox->closed());

  ::testing::internal::CaptureStdout();
  // The first overflowing push evicts the client. The second push and the later fan-out find it
  // gone, and across all three only one warning is logged.
  EXPECT_FALSE(hub.enqueue_for_client(c.id, msg("1024")));
  EXPECT_FALSE(hub.enqueue_for_client(c.id, msg("1025")));
  hub.send_to_handset("h1", msg("later"));
  std::string log = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(count_of(log, kEvictWarning), 1u) << log;
  EXPECT_NE(log.find(std::string(kEvictWarning) + " client_id=" + client_id_text(c.id)), std::string::npos) << log;
  EXPECT_TRUE(c.outbox->closed());
  // Eviction also detaches the client from its handset, leaving only other.
  EXPECT_EQ(hub.clients_of("h1"), std::vector<ClientId>{other.id});
  // The session's own final removal finds nothing, so no disconnect notice.
  EXPECT_EQ(hub.remove_client_and_get_handset(c.id), std::nullopt);
  // What was queued before the eviction is still readable.
  EXPECT_EQ(drain(c).size(), 1024u);
  EXPECT_EQ(drain(other), std::vector<std::string>{"later"});
}

// The same eviction in a fan-out: the full client goes, the others get the
// message, and the handset's set is left whole.
TEST_F(HubTest, AFanOutEvictsOnlyTheFullClient) {
  // With capacity 2, the third message overflows full, while a and b, at capacity 8, take all
  // three.
  auto full = client(2);
  auto a = client();
  auto b = client();
  for (auto* c : {&full, &a, &b}) hub.attach_client_to_handset(c->id, "h");
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 3; ++i) hub.send_to_handset("h", msg(std::to_string(i)));
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(count_of(log, kEvictWarning), 1u) << log;
  EXPECT_TRUE(full.outbox->closed());
  std::vector<ClientId> left = hub.clients_of("h");
  EXPECT_EQ(left.size(), 2u);
  EXPECT_EQ(drain(a), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(drain(b), (std::vector<std::string>{"0", "1", "2"}));
}

TEST_F(HubTest, AttachMovesBetweenHandsets) {
  auto a = client();
  auto b = client();
  hub.attach_client_to_handset(a.id, "A");
  hub.attach_client_to_handset(a.id, "A");  // again: kept once
  EXPECT_EQ(hub.clients_of("A").size(), 1u);

  // Attaching elsewhere moves the client, so A is left empty.
  hub.attach_client_to_handset(a.id, "B");
  EXPECT_TRUE(hub.clients_of("A").empty());
  EXPECT_EQ(hub.clients_of("B"), std::vector<ClientId>{a.id});

  hub.attach_client_to_handset(b.id, "C");
  // a joins b on C, then b moves to D, which leaves only a on C.
  hub.attach_client_to_handset(a.id, "C");
  hub.attach_client_to_handset(b.id, "D");
  EXPECT_EQ(hub.clients_of("C"), std::vector<ClientId>{a.id});

  hub.send_to_handset("B", msg("to B"));
  hub.send_to_handset("C", msg("to C"));
  // a gets only the C message, since it left B earlier.
  EXPECT_EQ(drain(a), std::vector<std::string>{"to C"});
  EXPECT_EQ(hub.remove_client_and_get_handset(a.id), "C");
}

TEST_F(HubTest, RemovalReturnsTheHandsetOnceAndClosesTheOutbox) {
  auto attached = client();
  auto loose = client();
  hub.attach_client_to_handset(attached.id, "h");
  EXPECT_EQ(hub.remove_client_and_get_handset(attached.id), "h");
  EXPECT_TRUE(attached.outbox->closed());
  EXPECT_TRUE(hub.clients_of("h").empty());
  // A second removal finds nothing and returns nullopt.
  EXPECT_EQ(hub.remove_client_and_get_handset(attached.id), std::nullopt);

  // A client that was never attached returns no handset, but its outbox is still closed and it
  // takes no more messages.
  EXPECT_EQ(hub.remove_client_and_get_handset(loose.id), std::nullopt);
  EXPECT_TRUE(loose.outbox->closed());
  EXPECT_FALSE(hub.enqueue_for_client(loose.id, msg("x")));

  // A removed client cannot come back through attach.
  hub.attach_client_to_handset(attached.id, "h");
  EXPECT_TRUE(hub.clients_of("h").empty());
}

TEST_F(HubTest, SendToHandsetExceptLeavesOneOutAndSharesTheText) {
  auto c1 = client();
  auto c2 = client();
  auto c3 = client();
  auto elsewhere = client();
  for (auto* c : {&c1, &c2, &c3}) hub.attach_client_to_handset(c->id, "h");
  hub.attach_client_to_handset(elsewhere.id, "other");

  OutboundText m = msg(R"({"type":"handset_delta_message"})");
  // c2 is left out and the client on "other" is untouched. shares_with confirms each delivered
  // message shares m's text.
  hub.send_to_handset_except("h", c2.id, m);
  auto got1 = c1.outbox->pop();
  auto got3 = c3.outbox->pop();
  ASSERT_TRUE(got1);
  ASSERT_TRUE(got3);
  EXPECT_TRUE(got1->shares_with(m));
  EXPECT_TRUE(got3->shares_with(m));
  EXPECT_EQ(got1->message_type(), "handset_delta_message");
  EXPECT_EQ(c2.outbox->size(), 0u);
  EXPECT_EQ(elsewhere.outbox->size(), 0u);

  hub.send_to_handset("h", m);
  // c1 and c3 were popped once each, so after this send every one of the three holds one message:
  // 1 + 1 + 1 = 3.
  EXPECT_EQ(c1.outbox->size() + c2.outbox->size() + c3.outbox->size(), 3u);

  hub.send_to_handset("nobody-here", m);  // nothing happens
  EXPECT_TRUE(hub.clients_of("nobody-here").empty());
}

// After give_up, the next delivery drops the client with no warning line, closes its outbox and
// queues nothing there.
TEST_F(HubTest, DeliveryToAGivenUpOutboxRemovesTheClientSilently) {
  auto c = client();
  auto keep = client();
  hub.attach_client_to_handset(c.id, "h");
  hub.attach_client_to_handset(keep.id, "h");
  c.outbox->give_up();

  ::testing::internal::CaptureStdout();
  hub.send_to_handset("h", msg("x"));
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(log, "");
  EXPECT_TRUE(c.outbox->closed());
  EXPECT_EQ(hub.clients_of("h"), std::vector<ClientId>{keep.id});
  EXPECT_EQ(drain(keep), std::vector<std::string>{"x"});
  EXPECT_EQ(c.outbox->size(), 0u);
}

// The session hears of a push into its empty outbox and of the close, once
// each; pushes into a queue it has not drained yet call nothing.
TEST_F(HubTest, TheOutboxCallsItsSessionOnlyWhenItBecomesReady) {
  // on_ready fires on a push into an empty outbox, stays silent while the queue is undrained,
  // fires again after a drain, and fires once more on close. After give_up, a push returns
  // kGivenUp and calls nothing.
  auto c = client(16);
  hub.attach_client_to_handset(c.id, "h");
  int calls = 0;
  c.outbox->on_ready([&] { ++calls; });
  for (int i = 0; i < 3; ++i) hub.send_to_handset("h", msg(std::to_string(i)));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(drain(c).size(), 3u);
  hub.send_to_handset("h", msg("again"));
  EXPECT_EQ(calls, 2);
  hub.remove_client_and_get_handset(c.id);
  EXPECT_EQ(calls, 3);
  c.outbox->give_up();
  EXPECT_EQ(c.outbox->push(msg("late")), ClientOutbox::Push::kGivenUp);
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace pelmora::ws::hub

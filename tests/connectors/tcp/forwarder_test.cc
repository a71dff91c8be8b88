// Forwarded ui.event lines and the slow-consumer behaviour of both output queues.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connectors/tcp/write_queue.h"
#include "tcp_fixture.h"

namespace pelmora::connectors::tcp::testing {
namespace {

TEST(TcpForwarder, OnlySubscribedHandsetsAreForwardedUnchanged) {
  Server server;
  Client c(server.port);
  c.hello();
  c.send_line(R"({"type":"subscribe","handsets":["Home"]})");
  ASSERT_TRUE(c.read_line());

  server.tap("Kitchen", "Lamp", 1);  // not subscribed
  server.tap("Nowhere", "Lamp", 1);  // no such handset
  // Named by the handset's name, and by its id (a request may name either).
  const Json by_name = server.tap("Home", "Lamp", 2);
  const Json by_id = server.tap("H", "Lamp", 3);
  EXPECT_EQ(c.read_line(), json::dump(by_name));
  EXPECT_EQ(c.read_line(), json::dump(by_id));

  // After "unsubscribe" nothing more arrives; the reply comes next.
  c.send_line(R"({"type":"unsubscribe","handsets":["Home"]})");
  EXPECT_EQ(c.read_line(), R"({"handsets":["Home"],"type":"unsubscribed"})");
  server.tap("Home", "Lamp", 3);
  c.send_line(kSentinel);
  EXPECT_EQ(c.read_line(), kSentinelReply);
}

TEST(TcpForwarder, ConnectionsWithoutSubscriptionGetNothing) {
  Server server;
  Client plain(server.port), greeted(server.port);
  greeted.hello();
  plain.send_line(kSentinel);
  ASSERT_EQ(plain.read_line(), kSentinelReply);  // its forwarder is listening
  server.tap("Home", "Lamp", 1);
  for (Client* c : {&plain, &greeted}) {
    c->send_line(kSentinel);
    EXPECT_EQ(c->read_line(), kSentinelReply);
  }
}

// A controller that stops reading: forwarded documents beyond the event
// queue and the socket buffers are dropped, and the connection stays usable.
TEST(TcpSlowConsumer, FullEventQueueDropsDocumentsButKeepsTheConnection) {
  Server server;
  Client c(server.port, /*rcvbuf=*/4096);
  c.hello();
  c.send_line(R"({"type":"subscribe","handsets":["Home"]})");
  ASSERT_TRUE(c.read_line());

  constexpr int kDocs = 1500;
  const std::string filler(8000, 'x');
  for (int i = 0; i < kDocs; ++i) server.tap("Home", filler, i);
  // A queue's worth comes through, then the reply: nothing is left waiting.
  int docs = 0;
  for (; docs < static_cast<int>(kEventQueueCapacity); ++docs) ASSERT_TRUE(c.read_line()) << docs;
  c.send_line(kSentinel);
  bool sentinel = false;
  while (auto line = c.read_line()) {
    if (*line == kSentinelReply) {
      sentinel = true;
      break;
    }
    ++docs;
  }
  EXPECT_TRUE(sentinel);
  EXPECT_GE(docs, 128);
  EXPECT_LT(docs, kDocs);
}

// A controller that never reads: once the socket buffers and the 32 reply
// slots are full, the next reply waits 1 s and the connection is closed.
TEST(TcpSlowConsumer, FullReplyQueueClosesTheConnection) {
  Server server;
  Client c(server.port, /*rcvbuf=*/4096);
  // Every get_states answer carries this 60000-byte value.
  const std::string big(60000, 'v');
  c.send_json(Json{{"UI", "Home"}, {"actions", Json::array({{{"name", "Toggle"}, {"event", "text"}, {"value", big}}})}});
  constexpr int kRequests = 400;
  std::string burst;
  for (int i = 0; i < kRequests; ++i) burst += R"({"type":"get_states","handsets":["Home"]})" "\n";
  c.send(burst);
  EXPECT_TRUE(c.wait_peer_closed(std::chrono::seconds(30)));
  int replies = 0;
  while (c.read_line()) ++replies;
  EXPECT_FALSE(c.timed_out()) << "the server ended the connection";
  EXPECT_LT(replies, kRequests);
}

}  // namespace
}  // namespace pelmora::connectors::tcp::testing

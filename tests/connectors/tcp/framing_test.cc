// Inbound framing and the fixed error lines, over a real connection.
#include <string>
#include <vector>

#include "connectors/tcp/frame_reader.h"
#include <gtest/gtest.h>

#include "tcp_fixture.h"

namespace pelmora::connectors::tcp::testing {
namespace {

// A get_states line of exactly `size` bytes naming one unknown handset, and its reply.
std::string padded_get_states(size_t size, std::string* reply = nullptr) {
  // The filler name makes the line exactly `size` bytes long. `size` must be at least the combined
  // length of head and tail, or the unsigned subtraction wraps around.
  const std::string head = R"({"type":"get_states","handsets":[")";
  const std::string tail = R"("]})";
  std::string name(size - head.size() - tail.size(), 'a');
  // An unknown handset is answered with an empty object keyed by its name.
  if (reply) *reply = "{\"" + name + "\":{}}";
  return head + name + tail;
}

struct FrameCase {
  const char* name;
  std::string input;
  std::vector<std::string> replies;  // exact lines, in order
  bool closes;                       // end of stream follows the replies
  bool half_close = false;           // the client ends its sending side after the input
};

std::vector<FrameCase> frame_cases() {
  std::string exact_reply;
  // The line feed is not part of the limit, so a line of exactly kMaxFrameBytes is still served.
  // An extra "\r", however, pushes it over.
  std::string exact = padded_get_states(kMaxFrameBytes, &exact_reply);
  std::string deep_array = std::string(200, '[') + std::string(200, ']');
  // Both 200 and 30000 levels exceed the nesting limit of 128, and each is answered with a single
  // bad-json line.
  std::string very_deep = std::string(30000, '[') + std::string(30000, ']');
  std::string sentinel = std::string(kSentinel) + "\n";
  // Fixed error lines begin with "type", whereas built ones such as no-session are ordered
  // "reason" first. Cases marked closes expect end of stream right after their replies.
  return {
      {"line of exactly the limit is served", exact + "\n" + sentinel, {exact_reply, kSentinelReply}, false},
      {"one byte over the limit closes", padded_get_states(kMaxFrameBytes + 1) + "\n" + sentinel,
       {std::string(kFrameTooLargeLine.substr(0, kFrameTooLargeLine.size() - 1))}, true},
      {"over-long line refused before its end", std::string(70000, ' '),
       {R"({"type":"error","reason":"frame-too-large"})"}, true},
      {"carriage return counts towards the limit", exact + "\r\n" + sentinel,
       {R"({"type":"error","reason":"frame-too-large"})"}, true},
      {"trailing carriage returns are removed", std::string(kSentinel) + "\r\r\n", {kSentinelReply}, false},
      {"inner carriage return stays and is white space", std::string(kSentinel) + "\r \r\n", {kSentinelReply}, false},
      {"blank and white-space lines are skipped", "\n   \t \n\r\n" + sentinel, {kSentinelReply}, false},
      {"last line without line feed is served", std::string(kSentinel), {kSentinelReply}, true, true},
      // Lines, the unterminated last one and the end arrive in one read: the
      // end is not awaited a second time.
      {"end after buffered lines closes", "a\nb\nc\n" + std::string(kSentinel),
       {R"({"type":"error","reason":"bad-json"})", R"({"type":"error","reason":"bad-json"})",
        R"({"type":"error","reason":"bad-json"})", kSentinelReply},
       true, true},
      {"invalid utf-8 closes even inside valid json",
       "{\"type\":\"get_states\",\"handsets\":[\"\xff\"]}\n" + sentinel, {R"({"type":"error","reason":"bad-utf8"})"},
       true},
      {"bad json keeps the connection", "hello\n{\"type\":\"get_states\"\n" + sentinel,
       {R"({"type":"error","reason":"bad-json"})", R"({"type":"error","reason":"bad-json"})", kSentinelReply}, false},
      {"a NUL after the document is trailing text", std::string("{\"type\":\"subscriptions\"}\0\n", 26) + sentinel,
       {R"({"type":"error","reason":"bad-json"})", kSentinelReply}, false},
      {"nesting deeper than 128 is bad json", deep_array + "\n" + very_deep + "\n" + sentinel,
       {R"({"type":"error","reason":"bad-json"})", R"({"type":"error","reason":"bad-json"})", kSentinelReply}, false},
      {"non-object documents are ui.commands without reply", "42\n[1,2]\n\"hello\"\n" + sentinel,
       {kSentinelReply}, false},
      {"type compared case-sensitively", "{\"type\":\"Get_States\"}\n{\"type\":\"hello \"}\n" + sentinel,
       {kSentinelReply}, false},
  };
}

// Each case uses a fresh client, because several cases end with the server closing the connection.
TEST(TcpFraming, LinesRepliesAndClose) {
  Server server;
  for (const auto& c : frame_cases()) {
    SCOPED_TRACE(c.name);
    Client client(server.port);
    client.send(c.input);
    // Ending the sending side is how the server learns that an unterminated last line is complete.
    if (c.half_close) client.shutdown_write();
    for (const auto& expected : c.replies) {
      auto line = client.read_line();
      ASSERT_TRUE(line.has_value());
      EXPECT_EQ(*line, expected);
    }
    if (c.closes) {
      EXPECT_EQ(client.read_line(), std::nullopt);
      // Checking for no timeout shows that the server really closed the connection, not that the
      // read simply gave up.
      EXPECT_FALSE(client.timed_out());
    } else {
      // Still open: another request is answered.
      client.send_line(kSentinel);
      EXPECT_EQ(client.read_line(), kSentinelReply);
    }
  }
}

TEST(TcpFraming, FixedLinesStartWithTypeAndDynamicErrorsWithReason) {
  // Each length is the JSON text plus one line feed. For example, the frame-too-large object is 43
  // characters, plus the line feed, for 44.
  EXPECT_EQ(kFrameTooLargeLine.size(), 44u);
  EXPECT_EQ(kBadUtf8Line.size(), 37u);
  EXPECT_EQ(kBadJsonLine.size(), 37u);
  Server server;
  Client client(server.port);
  client.send_line(R"({"type":"subscribe","handsets":["Home"]})");
  EXPECT_EQ(client.read_line(), R"({"reason":"no-session","type":"error"})");
  // A lone "{" gets the fixed bad-json line, while the connection continues as before.
  client.send_line("{");
  EXPECT_EQ(client.read_line(), R"({"type":"error","reason":"bad-json"})");
}

}  // namespace
}  // namespace pelmora::connectors::tcp::testing

#include "ws/transport/frame.h"

#include <gtest/gtest.h>

#include <string>

namespace pelmora::ws::transport {
namespace {

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// Header sizes switch at 126 and 65536 bytes of payload; a frame built in
// place is byte for byte the frame appended whole.
TEST(FrameTest, HeadersAtTheLengthBoundaries) {
  struct Case {
    size_t len;
    std::string header;
  };
  const Case cases[] = {
      {0, bytes({0x81, 0})},
      {125, bytes({0x81, 125})},
      {126, bytes({0x81, 126, 0, 126})},
      {65535, bytes({0x81, 126, 0xff, 0xff})},
      {65536, bytes({0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0})},
  };
  for (const Case& c : cases) {
    const std::string payload(c.len, 'p');
    std::string whole = "prefix";
    append_frame(whole, kOpText, payload);
    EXPECT_EQ(whole, "prefix" + c.header + payload) << c.len;

    std::string in_place = "prefix";
    const size_t start = in_place.size();
    in_place.append(kMaxFrameHeader, '\0');
    in_place.append(payload);
    finish_frame(in_place, start, kOpText);
    EXPECT_EQ(in_place, whole) << c.len;
  }
  std::string ping;
  append_frame(ping, kOpPing, {});
  EXPECT_EQ(ping, bytes({0x89, 0}));
}

// The tracker finds frame ends however the bytes are cut, masked frames
// (a client's) included, and notices a close frame.
TEST(FrameTest, TrackerFollowsFramesAcrossAnyCut) {
  std::string stream;
  append_frame(stream, kOpText, std::string(300, 'a'));
  append_frame(stream, 0xA, "pong");  // pong
  append_frame(stream, kOpText, std::string(70000, 'b'));
  const std::string masked = bytes({0x81, 0x83, 1, 2, 3, 4, 'x', 'y', 'z'});
  stream += masked;
  // Headers of 4, 2, 10 and 6 (masked) bytes.
  const size_t ends[] = {4 + 300, 4 + 300 + 6, 4 + 300 + 6 + 10 + 70000, stream.size()};

  for (size_t chunk : {size_t(1), size_t(3), size_t(7), size_t(4096), stream.size()}) {
    FrameTracker t;
    EXPECT_TRUE(t.at_boundary());
    for (size_t pos = 0; pos < stream.size();) {
      const size_t n = std::min(chunk, stream.size() - pos);
      t.feed(reinterpret_cast<const uint8_t*>(stream.data()) + pos, n);
      pos += n;
      bool at_end = false;
      for (size_t e : ends) at_end = at_end || e == pos;
      // Inside a frame (or a header) the tracker must never claim a boundary.
      EXPECT_EQ(t.at_boundary(), at_end) << "chunk " << chunk << " at " << pos;
    }
    EXPECT_FALSE(t.saw_close());
  }

  FrameTracker t;
  std::string close = bytes({0x88, 2, 0x03, 0xe8});
  t.feed(reinterpret_cast<const uint8_t*>(close.data()), 1);
  EXPECT_FALSE(t.saw_close());
  t.feed(reinterpret_cast<const uint8_t*>(close.data()) + 1, 3);
  EXPECT_TRUE(t.saw_close());
  EXPECT_TRUE(t.at_boundary());
}

}  // namespace
}  // namespace pelmora::ws::transport

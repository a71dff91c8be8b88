/*
 * Writes unmasked, final WebSocket frames, either with the payload appended after the header or
 * with the header patched into ten bytes reserved before a payload built in place. FrameTracker
 * follows another writer's bytes, collecting each frame header byte by byte and then skipping its
 * payload, so callers can tell when the stream sits between frames.
 */
#include "ws/transport/frame.h"

#include <algorithm>
#include <cstring>

namespace pelmora::ws::transport {

namespace {

// The header for a payload of `len` bytes; its size.
size_t write_header(uint8_t* h, uint8_t opcode, uint64_t len) {
  // 0x80 sets FIN, so every frame is final.
  h[0] = static_cast<uint8_t>(0x80 | opcode);
  if (len < 126) {
    h[1] = static_cast<uint8_t>(len);
    return 2;
  }
  if (len <= 0xffff) {
    h[1] = 126;
    // For example, len 300 gives 126, 0x01, 0x2c, a 4-byte header.
    h[2] = static_cast<uint8_t>(len >> 8);
    h[3] = static_cast<uint8_t>(len);
    return 4;
  }
  h[1] = 127;
  for (int i = 0; i < 8; ++i) h[2 + i] = static_cast<uint8_t>(len >> (56 - 8 * i));
  return 10;
}

}  // namespace

void append_frame(std::string& out, uint8_t opcode, std::string_view payload) {
  uint8_t h[kMaxFrameHeader];
  const size_t n = write_header(h, opcode, payload.size());
  out.append(reinterpret_cast<const char*>(h), n);
  out.append(payload);
}

void finish_frame(std::string& out, size_t start, uint8_t opcode) {
  const size_t len = out.size() - start - kMaxFrameHeader;
  uint8_t h[kMaxFrameHeader];
  const size_t n = write_header(h, opcode, len);
  char* base = out.data() + start;
  // A shorter header leaves a gap; the payload slides left to close it, 6 bytes for a 300-byte
  // payload.
  if (n < kMaxFrameHeader) std::memmove(base + n, base + kMaxFrameHeader, len);
  std::memcpy(base, h, n);
  out.resize(start + n + len);
}

void FrameTracker::feed(const uint8_t* data, size_t n) {
  while (n > 0) {
    if (payload_left_ > 0) {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(payload_left_, n));
      payload_left_ -= take;
      data += take;
      n -= take;
      continue;
    }
    // Collecting one byte at a time parses headers split across feeds.
    header_[have_++] = *data++;
    --n;
    if (have_ < 2) continue;
    const uint8_t len7 = header_[1] & 0x7f;
    // A masked frame adds a 4-byte key, so the most is 14, the size of header_.
    const size_t need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((header_[1] & 0x80) ? 4 : 0);
    if (have_ < need) continue;
    uint64_t len = len7;
    if (len7 == 126) len = (uint64_t{header_[2]} << 8) | header_[3];
    if (len7 == 127) {
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | header_[2 + i];
    }
    if ((header_[0] & 0x0f) == kOpClose) saw_close_ = true;
    payload_left_ = len;
    have_ = 0;
  }
}

}  // namespace pelmora::ws::transport

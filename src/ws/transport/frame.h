// WebSocket frames as the server writes them itself (unmasked, never
// fragmented), and a tracker that follows the frames in a byte stream
// written by someone else, so that frames from two writers are never mixed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pelmora::ws::transport {

inline constexpr uint8_t kOpText = 0x1;
inline constexpr uint8_t kOpClose = 0x8;
inline constexpr uint8_t kOpPing = 0x9;

// Largest header of an unmasked frame.
inline constexpr size_t kMaxFrameHeader = 10;

// Appends one final frame of `opcode` carrying `payload`.
void append_frame(std::string& out, uint8_t opcode, std::string_view payload);

// Turns the bytes appended to `out` since `start` (where kMaxFrameHeader
// bytes were reserved) into one final frame: writes its header and closes
// the gap. For payloads built in place.
void finish_frame(std::string& out, size_t start, uint8_t opcode);

// Follows frame boundaries through the bytes fed to it.
class FrameTracker {
 public:
  void feed(const uint8_t* data, size_t n);
  // Between two frames (nothing of a frame pending).
  bool at_boundary() const { return have_ == 0 && payload_left_ == 0; }
  // A close frame has gone by.
  bool saw_close() const { return saw_close_; }

 private:
  uint8_t header_[14] = {};
  size_t have_ = 0;  // header bytes collected
  uint64_t payload_left_ = 0;
  bool saw_close_ = false;
};

}  // namespace pelmora::ws::transport

// LineReader: inbound framing of a controller connection. Lines end with a
// line feed and hold at most 65536 bytes (carriage returns count, the line
// feed does not); trailing carriage returns are removed and the UTF-8
// checked. Also the fixed lines that answer a line refused.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/error.h"

namespace pelmora::connectors::tcp {

inline constexpr size_t kMaxFrameBytes = 65536;

// The fixed protocol lines, byte for byte ("type" first).
inline constexpr std::string_view kFrameTooLargeLine = "{\"type\":\"error\",\"reason\":\"frame-too-large\"}\n";
inline constexpr std::string_view kBadUtf8Line = "{\"type\":\"error\",\"reason\":\"bad-utf8\"}\n";
inline constexpr std::string_view kBadJsonLine = "{\"type\":\"error\",\"reason\":\"bad-json\"}\n";

// What a read found; a failed read is the error instead.
enum class Frame { kLine, kEnd, kTooLarge, kInvalidUtf8 };

class LineReader {
 public:
  explicit LineReader(boost::asio::ip::tcp::socket& socket) : socket_(socket) {}

  // Reads the next line into `line` (kLine). A last line without a line
  // feed before the end of the stream is still a line. An over-long line is
  // refused as soon as its 65537th byte arrives; the rest of it is never read.
  boost::asio::awaitable<Result<Frame>> read(std::string& line);

 private:
  boost::asio::ip::tcp::socket& socket_;
  std::string buffer_;
  size_t start_ = 0;  // where the next line's bytes begin in buffer_
  // The stream has ended: a read after the end it reported may wait for a
  // readiness that Asio's edge-triggered reactor never signals again.
  bool ended_ = false;
};

}  // namespace pelmora::connectors::tcp

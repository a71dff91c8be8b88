// Inbound framing of a controller connection: lines ended by a line feed,
// at most 65536 bytes each (carriage returns count, the line feed does not),
// trailing carriage returns removed, UTF-8 checked.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/error.h"

namespace pelmora::connectors::tcp {

inline constexpr size_t kMaxFrameBytes = 65536;
inline constexpr size_t kReaderBufferBytes = 8192;

struct FrameResult {
  enum class Kind { kLine, kEnd, kIo, kTooLarge, kInvalidUtf8 };
  Kind kind = Kind::kEnd;
  Error error;  // kIo: the read failure
};

// A buffered reader over the connection's socket; only the connection's
// reading task uses it.
class LineReader {
 public:
  explicit LineReader(std::shared_ptr<boost::asio::ip::tcp::socket> socket);

  // Bytes past the last line returned are already read.
  bool has_buffered() const { return begin_ < end_; }

 private:
  friend boost::asio::awaitable<FrameResult> read_next_frame(LineReader& reader, std::string& line);
  std::shared_ptr<boost::asio::ip::tcp::socket> socket_;
  std::vector<char> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

// Reads the next line into `line` (kLine). A last line without a line feed
// before the end of the stream is still a line. An over-long line is refused
// as soon as its 65537th byte arrives; the rest of it is never read.
boost::asio::awaitable<FrameResult> read_next_frame(LineReader& reader, std::string& line);

}  // namespace pelmora::connectors::tcp

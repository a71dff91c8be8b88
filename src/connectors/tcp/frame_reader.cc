#include "connectors/tcp/frame_reader.h"

#include <algorithm>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/text.h"
#include "connectors/tcp/log_target.h"
#include "logging/log.h"
#include "net/listener.h"

namespace pelmora::connectors::tcp {

namespace asio = boost::asio;

LineReader::LineReader(std::shared_ptr<asio::ip::tcp::socket> socket)
    : socket_(std::move(socket)), buf_(kReaderBufferBytes) {}

asio::awaitable<FrameResult> read_next_frame(LineReader& r, std::string& line) {
  line.clear();
  for (;;) {
    if (r.begin_ == r.end_ && !r.eof_) {
      auto [ec, n] = co_await r.socket_->async_read_some(asio::buffer(r.buf_), asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::eof) {
        r.eof_ = true;
      } else if (ec) {
        co_return FrameResult{FrameResult::Kind::kIo, net::error_value(ec)};
      } else {
        r.begin_ = 0;
        r.end_ = n;
      }
    }
    if (r.begin_ == r.end_) {
      // End of stream: a pending partial line is the last line.
      if (line.empty()) co_return FrameResult{FrameResult::Kind::kEnd, Error()};
      break;
    }
    const char* first = r.buf_.data() + r.begin_;
    const char* last = r.buf_.data() + r.end_;
    const char* lf = std::find(first, last, '\n');
    size_t n = static_cast<size_t>(lf - first);
    if (line.size() + n > kMaxFrameBytes) {
      PLOG_WARN(kLogTarget, "tcp frame exceeds configured limit", logging::field("limit", kMaxFrameBytes));
      co_return FrameResult{FrameResult::Kind::kTooLarge, Error("frame exceeds " + std::to_string(kMaxFrameBytes))};
    }
    line.append(first, n);
    r.begin_ += n;
    if (lf != last) {
      ++r.begin_;
      break;
    }
  }
  while (!line.empty() && line.back() == '\r') line.pop_back();
  if (!text::is_valid_utf8(line)) {
    PLOG_WARN(kLogTarget, "tcp frame contains invalid utf-8", logging::field("error", "stream did not contain valid UTF-8"));
    co_return FrameResult{FrameResult::Kind::kInvalidUtf8, Error("stream did not contain valid UTF-8")};
  }
  co_return FrameResult{FrameResult::Kind::kLine, Error()};
}

}  // namespace pelmora::connectors::tcp

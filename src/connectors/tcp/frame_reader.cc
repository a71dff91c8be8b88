#include "connectors/tcp/frame_reader.h"

#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/text.h"
#include "connectors/tcp/log_target.h"
#include "logging/log.h"
#include "net/listener.h"

namespace pelmora::connectors::tcp {

namespace asio = boost::asio;

asio::awaitable<Result<Frame>> LineReader::read(std::string& line) {
  if (ended_) co_return Frame::kEnd;
  boost::system::error_code ec;
  size_t end = buffer_.find('\n', start_);
  if (end != std::string::npos) {
    // A whole line is here already: taken at once, without a round through
    // the scheduler, so a burst of lines reaches the engine and the panels'
    // queues together and each panel gets it in one write.
    line.assign(buffer_, start_, end - start_);
    start_ = end + 1;
  } else {
    buffer_.erase(0, std::exchange(start_, 0));
    // The buffer's limit is the longest line and its line feed: a full
    // buffer without a line feed is a line too long.
    auto buffer = asio::dynamic_buffer(buffer_, kMaxFrameBytes + 1);
    size_t n = 0;
    std::tie(ec, n) = co_await asio::async_read_until(socket_, buffer, '\n', asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::not_found) {
      PLOG_WARN(kLogTarget, "tcp frame exceeds configured limit", logging::field("limit", kMaxFrameBytes));
      co_return Frame::kTooLarge;
    }
    if (ec == asio::error::eof) {
      // End of stream: a pending partial line is the last line.
      ended_ = true;
      if (buffer_.empty()) co_return Frame::kEnd;
      line = std::exchange(buffer_, {});
    } else if (ec) {
      co_return net::error_value(ec);
    } else {
      line.assign(buffer_, 0, n - 1);
      start_ = n;
    }
  }
  while (!line.empty() && line.back() == '\r') line.pop_back();
  if (!text::is_valid_utf8(line)) {
    PLOG_WARN(kLogTarget, "tcp frame contains invalid utf-8", logging::field("error", "stream did not contain valid UTF-8"));
    co_return Frame::kInvalidUtf8;
  }
  co_return Frame::kLine;
}

}  // namespace pelmora::connectors::tcp

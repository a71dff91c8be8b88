#include "connectors/tcp/frame_reader.h"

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
  // The buffer's limit is the longest line and its line feed: a full buffer
  // without a line feed is a line too long.
  if (ended_) co_return Frame::kEnd;
  auto buffer = asio::dynamic_buffer(buffer_, kMaxFrameBytes + 1);
  auto [ec, n] = co_await asio::async_read_until(socket_, buffer, '\n', asio::as_tuple(asio::use_awaitable));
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
    buffer_.erase(0, n);
  }
  while (!line.empty() && line.back() == '\r') line.pop_back();
  if (!text::is_valid_utf8(line)) {
    PLOG_WARN(kLogTarget, "tcp frame contains invalid utf-8", logging::field("error", "stream did not contain valid UTF-8"));
    co_return Frame::kInvalidUtf8;
  }
  co_return Frame::kLine;
}

}  // namespace pelmora::connectors::tcp

/*
 * Turns mosquitto's standard error into log records: log_broker_output reads the pipe in chunks
 * into a BrokerLogWriter, whose feed cuts lines at line feeds or at the length limit and keeps a
 * partial line in pending_ between calls. emit drops carriage returns and empty lines, and
 * classify_broker_line picks each line's level.
 */
#include "mqtt_broker/broker_log.h"
#include "mqtt_broker/log_target.h"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pelmora::mqtt_broker {

namespace asio = boost::asio;

namespace {

bool strip_prefix(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

// "<seconds>: ", the stamp mosquitto's logger writes before its
// configuration (and so our marker) has taken effect.
bool strip_epoch(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  // Example: "12: Opening" gives n = 2 and strips four bytes; "12:x", or a line with no leading
  // digit, is left as it is.
  if (n == 0 || s.substr(n, 2) != ": ") return false;
  s.remove_prefix(n + 2);
  return true;
}

// The first word exactly, so "Errors" or "Warnings" do not count.
bool first_word_is(std::string_view s, std::string_view word) {
  if (!s.starts_with(word)) return false;
  if (s.size() == word.size()) return true;
  char next = s[word.size()];
  return next == ':' || next == ' ';
}

}  // namespace

BrokerLogLine classify_broker_line(std::string_view line) {
  std::string marker(kMosquittoLogMarker);
  marker += ": ";
  // The epoch stamp is tried only when the marker is absent; either one marks the line as the
  // logger's.
  bool from_logger = strip_prefix(line, marker) || strip_epoch(line);
  if (first_word_is(line, "Error") || first_word_is(line, "Warning")) return {logging::Level::kWarn, line};
  return {from_logger ? logging::Level::kDebug : logging::Level::kInfo, line};
}

void BrokerLogWriter::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    size_t nl = bytes.find('\n');
    std::string_view part = bytes.substr(0, nl);
    // A line never grows past the limit: the excess becomes the next piece.
    size_t room = kMaxBrokerLogLine - pending_.size();
    // Example with pending_ empty: 5000 bytes without a line feed emit a 4096-byte piece and keep
    // 904; a line of exactly 4096 bytes followed by a line feed is emitted whole.
    if (part.size() >= room && (nl == std::string_view::npos || part.size() > room)) {
      pending_.append(part.substr(0, room));
      emit(pending_);
      pending_.clear();
      bytes.remove_prefix(room);
      continue;
    }
    pending_.append(part);
    if (nl == std::string_view::npos) return;
    emit(pending_);
    pending_.clear();
    bytes.remove_prefix(nl + 1);
  }
}

void BrokerLogWriter::finish() {
  if (!pending_.empty()) emit(pending_);
  pending_.clear();
}

void BrokerLogWriter::emit(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return;
  BrokerLogLine c = classify_broker_line(line);
  PLOG_AT(c.level, kMosquittoTarget, "mosquitto", logging::field("line", c.text));
}

asio::awaitable<void> log_broker_output(asio::any_io_executor ex, int fd) {
  asio::posix::stream_descriptor pipe(ex, fd);
  BrokerLogWriter writer;
  std::array<char, 4096> buf;
  while (true) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // Bytes that arrive together with an error or end of file are fed before the loop ends.
    if (n > 0) writer.feed(std::string_view(buf.data(), n));
    if (ec) break;
  }
  writer.finish();
}

}  // namespace pelmora::mqtt_broker

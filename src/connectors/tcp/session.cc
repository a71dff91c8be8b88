/*
 * Runs one controller connection. run draws a connection id and then runs serve_lines and
 * write_lines together. serve_lines races the read loop against the event forwarder. When reading
 * ends, the forwarder is cancelled, the resumable session is released and the writer is told to
 * stop, which lets write_lines finish too. The token and subscription set are member state that
 * hello sets, the forwarder reads and release_session stores.
 */
#include "connectors/tcp/session.h"

#include <exception>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/text.h"
#include "common/uuid.h"
#include "connectors/tcp/endpoint_text.h"
#include "connectors/tcp/log_target.h"
#include "logging/log.h"
#include "logging/task_end.h"

namespace pelmora::connectors::tcp {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;


// Member order matters here: socket_ is built before reader_ and out_, which bind to it. events_
// subscribes on the socket's executor.
Session::Session(asio::ip::tcp::socket socket, TcpConnector connector, std::shared_ptr<SessionStore> store)
    : socket_(std::move(socket)),
      connector_(std::move(connector)),
      store_(std::move(store)),
      events_(connector_.core->subscribe_ui_events(socket_.get_executor())),
      reader_(socket_),
      out_(socket_) {}

asio::awaitable<void> Session::run() {
  auto self = shared_from_this();
  boost::system::error_code peer_ec;
  const auto peer_endpoint = socket_.remote_endpoint(peer_ec);
  // The peer is read once for logging; if the socket cannot report it, "unknown" is logged.
  const std::string peer = peer_ec ? std::string("unknown") : endpoint_text(peer_endpoint);
  PLOG_INFO(kLogTarget, "tcp client connected", logging::field("peer", peer));
  Status st = Status::success();
  try {
    // If no id can be drawn, the connection is closed without serving a line and the error is
    // logged.
    if (auto id = uuid::random_v4(); id.ok()) {
      id_ = std::move(id).value();
      // && waits for both halves. Normally serve_lines stops the writer, so both end together.
      st = co_await (serve_lines() && write_lines());
    } else {
      st = std::move(id).error();
    }
  } catch (const std::exception& e) {
    st = Error(e.what());
  } catch (...) {
    st = Error("unknown exception");
  }
  release_session();  // again, for an end by exception
  if (!st.ok()) PLOG_WARN(kLogTarget, "tcp client error", logging::field("error", st.error().message()));
  PLOG_INFO(kLogTarget, "tcp client disconnected", logging::field("peer", peer));
}

asio::awaitable<Status> Session::serve_lines() {
  auto self = shared_from_this();
  // The read loop's end, by status or error, cancels the forwarder.
  auto ended = co_await (read_lines() || forward_events());
  PLOG_DEBUG(kLogTarget, "tcp ui.event forwarder stopped");
  // Released before the writer drains, so the session is resumable as soon as reading stops.
  release_session();
  // Stopping the queue is what lets write_lines end, completing the && in run.
  co_await out_.stop();
  co_return std::get<0>(std::move(ended));  // the forwarder only ends when cancelled
}

asio::awaitable<Status> Session::read_lines() {
  auto self = shared_from_this();
  std::string line;
  for (;;) {
    // The same string is reused for every line to keep its capacity.
    Result<Frame> frame = co_await reader_.read(line);
    if (!frame.ok()) co_return std::move(frame).error();
    switch (*frame) {
      case Frame::kEnd:
        co_return Status::success();
      // An over-long line or bad UTF-8 ends the connection after one error reply. The read's
      // status is that reply's status.
      case Frame::kTooLarge:
        co_return co_await out_.send_reply(std::string(kFrameTooLargeLine));
      case Frame::kInvalidUtf8:
        co_return co_await out_.send_reply(std::string(kBadUtf8Line));
      case Frame::kLine:
        break;
    }
    std::string_view trimmed = text::trim_unicode(line);
    // Lines that are empty or only whitespace are skipped silently.
    if (trimmed.empty()) continue;
    // Duplicate keys are accepted.
    auto parsed = json::parse(trimmed, {.reject_duplicate_keys = false});
    if (!parsed.ok()) {
      PLOG_DEBUG(kLogTarget, "tcp write error bad-json", logging::field("raw", text::escape_control(trimmed)));
      // Bad JSON is answered and the connection goes on, unless the reply cannot be queued.
      if (Status st = co_await out_.send_reply(std::string(kBadJsonLine)); !st.ok()) co_return st;
      continue;
    }
    if (Status st = co_await dispatch(trimmed, std::move(parsed).value()); !st.ok()) co_return st;
  }
}

asio::awaitable<void> Session::forward_events() {
  auto self = shared_from_this();
  // The read loop's end stops the forwarder by cancelling it.
  co_await logging::warn_unless_cancelled(forward_each_event(), kLogTarget, "tcp ui.event forwarder task failed");
}

asio::awaitable<void> Session::forward_each_event() {
  for (;;) {
    core::UiEventReceived received = co_await events_.receive();
    // An empty item means the receiver lagged by received.lagged documents; they are skipped.
    if (!received.item) {
      PLOG_WARN(kLogTarget, "tcp ui.event receiver lagged; dropping messages",
                logging::field("lagged", received.lagged));
      continue;
    }
    const std::string& id = received.item->handset_id;
    // Checked against the current set, which a resumed hello may have replaced.
    if (!subscriptions_.contains(id)) continue;
    PLOG_DEBUG(kLogTarget, "tcp forward ui.event to client", logging::field("handset_id", id));
    // Never waits for room: a full queue drops this document for this client only.
    if (!out_.try_send_event(received.item->text + '\n')) {
      PLOG_WARN(kLogTarget, "tcp writer event queue full; dropping ui.event for slow client",
                logging::field("handset_id", id));
    }
  }
}

asio::awaitable<void> Session::write_lines() {
  auto self = shared_from_this();
  co_await logging::warn_unless_cancelled(out_.run(), kLogTarget, "tcp writer task failed");
}

void Session::release_session() {
  // Before any hello there is no token and nothing is stored. Otherwise the subscriptions are kept
  // under the token for session_ttl_sec.
  if (token_) store_->release(*token_, id_, subscriptions_, connector_.session_ttl_sec);
}

asio::awaitable<Status> Session::dispatch(std::string_view text, Json message) {
  std::string_view type;
  if (const std::string* t = json::text_member(message, "type")) type = *t;
  if (type == "hello") co_return co_await hello(message);
  if (type == "subscribe") co_return co_await subscribe(message);
  if (type == "unsubscribe") co_return co_await unsubscribe(message);
  if (type == "subscriptions") co_return co_await list_subscriptions();
  if (type == "get_states") co_return co_await get_states(message);
  if (type == "reset_states") co_return co_await reset_states(message);
  // ui_command is synchronous and sends no reply, so the line always succeeds.
  ui_command(text, std::move(message));
  co_return Status::success();
}

asio::awaitable<Status> Session::send_json(const Json& line) {
  co_return co_await out_.send_reply(json::dump(line) + '\n');
}

asio::awaitable<Status> Session::send_error(std::string_view reason) {
  Json line = {{"reason", reason}, {"type", "error"}};
  co_return co_await send_json(line);
}

asio::awaitable<Status> Session::send_logged(const Json& line, std::string_view log_message) {
  std::string text = json::dump(line);
  Status st = co_await out_.send_reply(text + '\n');
  // Logged only once the reply is queued; a failed send logs nothing here.
  if (st.ok()) PLOG_DEBUG(kLogTarget, log_message, logging::field("payload", text));
  co_return st;
}

}  // namespace pelmora::connectors::tcp

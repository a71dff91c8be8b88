// Session: one accepted controller connection, from accept to close. One
// read loop takes the lines one at a time and answers each through the
// connection's write queue, while the ui.event forwarder runs beside it.
// When the read loop ends, the forwarder stops, the resumable session is
// released and the writer gets kWriterStopTimeout for the replies already
// queued. Whatever is thrown inside ends this connection alone.
//
// Every coroutine of a session holds it (shared_from_this), so it lives as
// long as the last of them, in whatever order their frames are destroyed.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/error.h"
#include "common/json.h"
#include "connectors/tcp/connector.h"
#include "connectors/tcp/frame_reader.h"
#include "connectors/tcp/session_store.h"
#include "connectors/tcp/write_queue.h"
#include "handset/string_map.h"

namespace pelmora::connectors::tcp {

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Subscribes to the ui.event broadcast now: earlier documents are never seen.
  Session(boost::asio::ip::tcp::socket socket, TcpConnector connector, std::shared_ptr<SessionStore> store);

  // Serves the connection to its end and logs its start, its error and its
  // end. Never throws.
  boost::asio::awaitable<void> run();

 private:
  using Json = json::Json;

  // The read loop and the forwarder, then the close.
  boost::asio::awaitable<Status> serve_lines();
  boost::asio::awaitable<Status> read_lines();
  // Passes every ui.event document whose handset the connection subscribed
  // to, unchanged, as one line to the event queue. Ends only when cancelled;
  // any other end is logged as the forwarder's failure.
  boost::asio::awaitable<void> forward_events();
  boost::asio::awaitable<void> forward_each_event();
  // The writer; a fault inside it is logged as the writer's failure.
  boost::asio::awaitable<void> write_lines();
  void release_session();

  // Routes one parsed line by its string "type" ("hello", "subscribe",
  // "unsubscribe", "subscriptions", "get_states", "reset_states", byte for
  // byte); everything else is a ui.command.
  boost::asio::awaitable<Status> dispatch(std::string_view text, Json message);

  // The commands. Each returns the error of a reply that could not be
  // queued, which ends the connection.
  boost::asio::awaitable<Status> hello(const Json& message);
  boost::asio::awaitable<Status> subscribe(const Json& message);
  boost::asio::awaitable<Status> unsubscribe(const Json& message);
  boost::asio::awaitable<Status> list_subscriptions();
  boost::asio::awaitable<Status> get_states(const Json& message);
  boost::asio::awaitable<Status> reset_states(const Json& message);
  // A batch of changes for one handset's panels, applied through the core;
  // never answered.
  void ui_command(std::string_view text, Json message);

  boost::asio::awaitable<Status> send_json(const Json& line);
  // {"reason": reason, "type": "error"}.
  boost::asio::awaitable<Status> send_error(std::string_view reason);
  // Queues the line and then logs it at DEBUG under `log_message`.
  boost::asio::awaitable<Status> send_logged(const Json& line, std::string_view log_message);

  boost::asio::ip::tcp::socket socket_;  // before the reader and the writer, which use it
  TcpConnector connector_;
  std::shared_ptr<SessionStore> store_;
  std::string id_;                    // random version-4 UUID, drawn at the start
  std::optional<std::string> token_;  // the session held since a hello
  handset::StringSet subscriptions_;
  core::UiEventSubscription events_;
  LineReader reader_;
  WriteQueue out_;
};

}  // namespace pelmora::connectors::tcp

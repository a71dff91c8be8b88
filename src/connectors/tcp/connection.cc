/*
 * Serves one accepted controller connection. It starts a writer task and a ui.event forwarder,
 * reads and dispatches one line at a time, and on the way out stops the forwarder, releases any
 * session, drops the context's writer handle and waits for the writer. A process-wide counter
 * tracks live connections from set-up to the end of that close sequence. The socket is shared
 * between the reader and the writer.
 */
#include "connectors/tcp/connection.h"

#include <atomic>
#include <string>
#include <string_view>
#include <utility>

#include "common/text.h"
#include "connectors/tcp/commands.h"
#include "connectors/tcp/connection_context.h"
#include "connectors/tcp/forwarder.h"
#include "connectors/tcp/frame_reader.h"
#include "connectors/tcp/log_target.h"
#include "connectors/tcp/writer.h"
#include "logging/log.h"

namespace pelmora::connectors::tcp {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Counts connections of every connector in the process.
std::atomic<size_t> g_active_connections{0};

// Counts one connection from set-up to the end of its close sequence.
struct ActiveConnection {
  ActiveConnection() { g_active_connections.fetch_add(1, std::memory_order_relaxed); }
  // Release here pairs with the acquire load in active_connections. A caller that sees the lower
  // count therefore also sees what the connection did before ending.
  ~ActiveConnection() { g_active_connections.fetch_sub(1, std::memory_order_release); }
  ActiveConnection(const ActiveConnection&) = delete;
  ActiveConnection& operator=(const ActiveConnection&) = delete;
};

// Reads frames until the connection ends. An oversized or non-UTF-8 frame gets one protocol line
// and then ends the connection. Bad JSON is answered and reading goes on, and a dispatch error
// ends it.
asio::awaitable<Status> drive_connection(LineReader& reader, ConnectionContext& ctx) {
  std::string line;
  for (;;) {
    FrameResult frame = co_await read_next_frame(reader, line);
    switch (frame.kind) {
      case FrameResult::Kind::kEnd:
        co_return Status::success();
      case FrameResult::Kind::kIo:
        co_return std::move(frame.error);
      case FrameResult::Kind::kTooLarge:
        // The connection ends here whether or not the error line was written; the result is the
        // write's status.
        co_return co_await write_protocol_line(ctx.writer, kFrameTooLargeLine);
      case FrameResult::Kind::kInvalidUtf8:
        co_return co_await write_protocol_line(ctx.writer, kBadUtf8Line);
      case FrameResult::Kind::kLine:
        break;
    }
    std::string_view trimmed = text::trim_unicode(line);
    // Lines that are empty after trimming Unicode whitespace are skipped without a reply.
    if (trimmed.empty()) continue;
    auto parsed = json::parse(trimmed, {.reject_duplicate_keys = false});
    if (!parsed.ok()) {
      PLOG_DEBUG(kLogTarget, "tcp write error bad-json", logging::field("raw", text::escape_control(trimmed)));
      if (Status st = co_await write_protocol_line(ctx.writer, kBadJsonLine); !st.ok()) co_return st;
      continue;
    }
    // has_buffered tells the dispatcher that further lines are already read.
    if (Status st = co_await dispatch_message(ctx, trimmed, std::move(parsed).value(), reader.has_buffered()); !st.ok()) {
      co_return st;
    }
  }
}

}  // namespace

size_t active_connections() { return g_active_connections.load(std::memory_order_acquire); }

asio::awaitable<Status> handle_connection(tcp::socket socket, TcpConnector connector,
                                          std::shared_ptr<SessionStore> store) {
  ActiveConnection counted;
  auto executor = socket.get_executor();
  auto shared_socket = std::make_shared<tcp::socket>(std::move(socket));
  Writer writer = spawn_writer(shared_socket);
  LineReader reader(shared_socket);

  // No session token at first; the subscription set starts empty.
  ConnectionContext ctx{std::move(connector), std::move(store), random_uuid_text(), std::nullopt,
                        std::make_shared<SubscriptionSet>(std::in_place), std::move(writer.handle)};
  EventForwarder forwarder = spawn_ui_event_forwarder(executor, ctx.connector, ctx.writer, ctx.subscriptions);

  // The result is kept and returned after the close steps, whatever those steps do.
  Status result = co_await drive_connection(reader, ctx);

  // The forwarder is stopped before the session is released and before the writer is awaited.
  co_await forwarder.shutdown();
  if (ctx.session_token) {
    // Only a connection that holds a session token releases a session.
    co_await release_session(*ctx.store, *ctx.session_token, ctx.connection_id, *ctx.subscriptions,
                             ctx.connector.session_ttl_sec);
  }
  { WriterHandle gone = std::move(ctx.writer); }
  // The wait on the writer task is bounded by kWriterStopTimeout.
  co_await writer.task.shutdown_with_timeout(kWriterStopTimeout);
  co_return result;
}

}  // namespace pelmora::connectors::tcp

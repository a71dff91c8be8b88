/*
 * Runs one MQTT connection as an Asio coroutine. EventLoop opens the client, resolves the broker,
 * starts an asynchronous connect, and watches a duplicate of the library's socket. Each turn hands
 * received commands to the core, checks for failure and the connect deadline, runs the library's
 * housekeeping about once a second, subscribes once the broker accepts, and publishes queued
 * ui.event documents while the in-flight window allows. It then waits for the first of readable,
 * writable, tick or a new document. The loop ends only by returning the error that ended the
 * connection, or by throwing on cancellation.
 */
#include "connectors/mqtt/eventloop.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "connectors/mqtt/client.h"
#include "connectors/mqtt/inbound.h"
#include "connectors/mqtt/log_target.h"
#include "connectors/mqtt/outbound.h"
#include "connectors/mqtt/resolve.h"
#include "connectors/mqtt/topics.h"
#include "logging/log.h"

namespace pelmora::connectors::mqtt {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using WaitType = asio::posix::descriptor_base::wait_type;

namespace {

// The period of client_.misc(); the tick timer is set so that a turn comes at least this often.
constexpr auto kMiscInterval = std::chrono::seconds(1);

// One connection, on the frame of run_eventloop. The waits of a turn run as
// child coroutines that all end before the turn goes on, so they may use
// its members.
class EventLoop {
 public:
  // The ui.event subscription is taken before connecting, so documents arriving meanwhile are
  // picked up by publish_events() once can_publish() holds.
  EventLoop(const MqttConnector& connector, const MqttClientOptions& options, const asio::any_io_executor& ex)
      : connector_(connector),
        options_(options),
        events_(connector.core->subscribe_ui_events(ex)),
        socket_(ex),
        tick_(ex) {}

  asio::awaitable<Error> run();

 private:
  enum class Wake { kReadable, kWritable, kTick, kEvent };

  asio::awaitable<Status> deliver_received();
  bool can_publish() const;
  void publish_events();
  void publish(const core::UiEventReceived& next);
  asio::awaitable<Wake> wait();

  // as_tuple keeps a failed or cancelled wait from throwing; the child simply ends, which is how
  // the losers of a parallel wait finish.
  asio::awaitable<void> ready(WaitType w) { co_await socket_.async_wait(w, asio::as_tuple(asio::use_awaitable)); }
  asio::awaitable<void> tick() { co_await tick_.async_wait(asio::as_tuple(asio::use_awaitable)); }
  // Keeps what it takes even when another wake ends the wait first.
  asio::awaitable<void> next_event() { next_ = co_await events_.receive(); }

  const MqttConnector& connector_;
  const MqttClientOptions options_;
  MqttClient client_;
  bool subscribed_ = false;
  core::UiEventSubscription events_;
  std::optional<core::UiEventReceived> next_;
  // After client_: this duplicate closes first, while the library still
  // owns its socket.
  asio::posix::stream_descriptor socket_;
  asio::steady_timer tick_;
};

asio::awaitable<Error> EventLoop::run() {
  // The deadline is counted from before open(), so address resolution also uses up
  // connect_timeout.
  const auto deadline = Clock::now() + options_.connect_timeout;
  if (Status st = client_.open(options_); !st.ok()) co_return std::move(st).error();
  auto addresses = co_await broker_addresses(options_.host, options_.port);
  if (!addresses.ok()) co_return std::move(addresses).error();
  if (Status st = client_.connect(addresses.value(), options_); !st.ok()) co_return std::move(st).error();
  // A close-on-exec duplicate lets socket_ own and close its own descriptor without closing the
  // one the library still uses.
  int fd = ::fcntl(client_.socket(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) co_return Error::from_errno(errno).context("watch mqtt client socket");
  boost::system::error_code ec;
  if (socket_.assign(fd, ec); ec) {
    ::close(fd);
    co_return Error(ec.message()).context("watch mqtt client socket");
  }

  auto last_misc = Clock::now();
  while (true) {
    // Received publishes first, in arrival order; also those that came in
    // just before the connection failed.
    if (Status st = co_await deliver_received(); !st.ok()) co_return std::move(st).error();
    if (client_.failure()) co_return *client_.failure();

    auto now = Clock::now();
    // The deadline only matters before acceptance; a later disconnect sets failure(), which is
    // returned above.
    if (!client_.connected() && now >= deadline) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(options_.connect_timeout).count();
      co_return Error("mqtt connection not accepted within " + std::to_string(ms) + " ms");
    }
    // misc() runs the keep-alive check; its failure ends the turn at once rather than after
    // another wait.
    if (now - last_misc >= kMiscInterval) {
      last_misc = now;
      client_.misc();
      if (client_.failure()) co_return *client_.failure();
    }
    // The subscriptions go out once per connection, before any publish.
    if (client_.connected() && !subscribed_) {
      // Set before sending, so a failed subscription is never retried on this connection; it ends
      // the connection anyway.
      subscribed_ = true;
      for (const auto& filter : {general_command_topic(connector_.prefix), handset_command_filter(connector_.prefix)}) {
        Status st = client_.subscribe(filter, static_cast<int>(connector_.qos));
        if (!st.ok()) co_return std::move(st).error();
      }
    }
    publish_events();

    // Before acceptance the tick is also bounded by the deadline. Example: connect_timeout 5 s,
    // last misc at 4.2 s, so the tick falls at min(5.2, 5.0) = 5.0 s and the timeout check runs on
    // time.
    tick_.expires_at(client_.connected() ? last_misc + kMiscInterval : std::min(last_misc + kMiscInterval, deadline));
    Wake woke = co_await wait();
    // kTick and kEvent need no action here: the next turn's misc check and publish_events() handle
    // them.
    if (woke == Wake::kReadable) {
      client_.read();
      // Acknowledgements queued by the read go out now, so a busy reading
      // side cannot starve the writing one.
      if (!client_.failure() && client_.want_write()) client_.write();
    } else if (woke == Wake::kWritable) {
      client_.write();
    }
  }
}

asio::awaitable<Status> EventLoop::deliver_received() {
  auto& received = client_.received();
  while (!received.empty()) {
    MqttClient::Received in = std::move(received.front());
    received.pop_front();
    // The size of the whole PUBLISH packet is recomputed, counting a packet id only for QoS above
    // 0; an oversized message is logged and dropped like an undecodable one.
    size_t size = publish_packet_size(in.topic.size(), in.payload.size(), in.qos > 0);
    Result<json::Json> command =
        size > options_.max_incoming_packet
            ? Result<json::Json>(Error("incoming packet of " + std::to_string(size) + " bytes exceeds the limit of " +
                                       std::to_string(options_.max_incoming_packet) + " bytes"))
            : decode_inbound_command(in.topic, in.payload, connector_.prefix);
    if (!command.ok()) {
      PLOG_WARN(kLifecycleTarget, "mqtt inbound command rejected", logging::field("topic", in.topic),
                logging::field("error", command.error().message()));
      // Only this message is dropped; the rest of the queue is still delivered.
      continue;
    }
    // A command that throws ends this connection, not the connector.
    std::optional<std::string> thrown;
    try {
      connector_.process_inbound_command(std::move(command).value());
    } catch (const boost::system::system_error&) {
      // Asio's errors, cancellation among them, are rethrown; any other exception is only
      // recorded.
      throw;  // Asio's, cancellation among them
    } catch (const std::exception& e) {
      thrown = e.what();
    }
    // Messages still queued stay in the client and are lost with it when the connection ends.
    if (thrown) co_return Error("mqtt inbound command for topic " + in.topic + " failed: " + *thrown);
  }
  co_return Status::success();
}

// An accepted connection with its subscriptions sent, room in the in-flight
// window and a socket that keeps up.
bool EventLoop::can_publish() const {
  // Publishing pauses while the library has output waiting, so documents do not pile up behind a
  // slow socket.
  return subscribed_ && client_.connected() && !client_.failure() &&
         client_.in_flight() < static_cast<size_t>(options_.max_inflight) && !client_.want_write();
}

void EventLoop::publish_events() {
  while (can_publish()) {
    // A document taken by an interrupted wait is published first, which keeps arrival order.
    std::optional<core::UiEventReceived> next = std::exchange(next_, std::nullopt);
    if (!next) next = events_.try_receive();
    if (!next) return;
    publish(*next);
  }
}

void EventLoop::publish(const core::UiEventReceived& next) {
  // An empty item marks a lagging receiver: `lagged` documents were missed, and there is nothing
  // to publish.
  if (!next.item) {
    PLOG_WARN(kOutboundTarget, "mqtt ui.event receiver lagged; dropping messages",
              logging::field("lagged", next.lagged));
    return;
  }
  // Neither a topic error nor a publish error ends the connection; the document is logged and
  // dropped.
  Result<std::string> topic = event_publish_topic(*next.item, connector_, options_.max_outgoing_packet);
  Status st = topic.ok() ? client_.publish(topic.value(), next.item->text, static_cast<int>(connector_.qos),
                                           connector_.retain)
                         : Status(std::move(topic).error());
  if (!st.ok()) {
    PLOG_WARN(kOutboundTarget, "mqtt publish ui.event failed", logging::field("error", st.error().message()));
  }
}

// Until the socket can be read, or written while the library wants to, the
// tick, or a document while one can be published.
asio::awaitable<EventLoop::Wake> EventLoop::wait() {
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, std::declval<asio::awaitable<void>>(), asio::deferred));
  // ops and wakes share indices, so the position of the first operation to complete names its
  // wake.
  std::vector<Op> ops;
  std::vector<Wake> wakes;
  auto add = [&](Wake wake, asio::awaitable<void> a) {
    wakes.push_back(wake);
    ops.push_back(asio::co_spawn(ex, std::move(a), asio::deferred));
  };
  add(Wake::kReadable, ready(WaitType::wait_read));
  // Waiting for writability only while output is pending keeps an idle socket from waking the loop
  // constantly.
  if (client_.want_write()) add(Wake::kWritable, ready(WaitType::wait_write));
  add(Wake::kTick, tick());
  // Added only when nothing is held, so a pending document in next_ is never overwritten.
  if (can_publish() && !next_) add(Wake::kEvent, next_event());
  // wait_for_one cancels the other waits, and all of them finish before the group returns, so
  // next_event() may still fill next_.
  auto result = co_await asio::experimental::make_parallel_group(std::move(ops))
                    .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
  // Cancellation of this coroutine would otherwise look like an ordinary wake; throwing stops the
  // loop instead.
  if (cancelled != asio::cancellation_type::none) throw boost::system::system_error(asio::error::operation_aborted);
  // The first element of the result is the completion order, so its front is the index of the
  // first wait to finish.
  co_return wakes[std::get<0>(result).front()];
}

}  // namespace

asio::awaitable<Error> run_eventloop(const MqttConnector& connector, const MqttClientOptions& options) {
  // The loop lives in this coroutine frame, which outlasts every child wait that refers to its
  // members.
  EventLoop loop(connector, options, co_await asio::this_coro::executor);
  co_return co_await loop.run();
}

}  // namespace pelmora::connectors::mqtt

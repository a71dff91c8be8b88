#include "connectors/mqtt/eventloop.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "connectors/mqtt/log_target.h"
#include "connectors/mqtt/topics.h"
#include "logging/log.h"

namespace pelmora::connectors::mqtt {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kMiscInterval = std::chrono::seconds(1);

void init_library() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

std::string rc_text(int rc, int saved_errno) {
  if (rc == MOSQ_ERR_ERRNO) return Error::from_errno(saved_errno).message();
  // This library version has no text of its own for it.
  if (rc == MOSQ_ERR_KEEPALIVE) return "keep-alive timed out: no answer from the broker";
  return mosquitto_strerror(rc);
}

struct Incoming {
  std::string topic;
  std::string payload;
  int qos = 0;
};

// What the callbacks report; only touched on the loop's strand (callbacks
// run inside the loop_* calls).
struct Session {
  size_t max_incoming = MqttClientOptions::kMaxPacketSize;
  bool connected = false;
  std::optional<Error> failure;
  std::deque<Incoming> incoming;
  std::unordered_set<int> inflight;  // message ids of QoS 1 and 2 publishes

  void fail(Error e) {
    if (!failure) failure = std::move(e);
  }
};

void handle_connect(struct mosquitto*, void* obj, int rc) {
  auto* s = static_cast<Session*>(obj);
  if (rc == 0) {
    s->connected = true;
  } else {
    s->fail(Error(std::string("mqtt connection refused: ") + mosquitto_connack_string(rc)));
  }
}

void handle_disconnect(struct mosquitto*, void* obj, int rc) {
  auto* s = static_cast<Session*>(obj);
  s->connected = false;
  s->fail(Error("mqtt connection closed: " + rc_text(rc, errno)));
}

void handle_publish(struct mosquitto*, void* obj, int mid) { static_cast<Session*>(obj)->inflight.erase(mid); }

void handle_message(struct mosquitto*, void* obj, const struct mosquitto_message* m) {
  auto* s = static_cast<Session*>(obj);
  Incoming in;
  if (m->topic) in.topic = m->topic;
  if (m->payload && m->payloadlen > 0) in.payload.assign(static_cast<const char*>(m->payload), m->payloadlen);
  in.qos = m->qos;
  s->incoming.push_back(std::move(in));
}

struct HandleDeleter {
  void operator()(struct mosquitto* m) const { mosquitto_destroy(m); }
};
using Handle = std::unique_ptr<struct mosquitto, HandleDeleter>;

// Completes when the descriptor is ready for `w`; never while inactive.
asio::awaitable<void> ready(asio::posix::stream_descriptor& sd, asio::posix::descriptor_base::wait_type w,
                            bool active) {
  if (!active) {
    asio::steady_timer never(co_await asio::this_coro::executor, Clock::time_point::max());
    co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return;
  }
  co_await sd.async_wait(w, asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> queued(bus::Receiver<ClientRequest>& requests, bool active) {
  if (!active) {
    asio::steady_timer never(co_await asio::this_coro::executor, Clock::time_point::max());
    co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return;
  }
  co_await requests.wait();
}

asio::awaitable<void> tick(asio::steady_timer& timer) {
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> throw_if_cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
}

// Address literals of the broker host; names are resolved off the loop
// (getaddrinfo blocks).
asio::awaitable<Result<std::vector<std::string>>> broker_addresses(const std::string& host, uint16_t port) {
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<std::string>{literal.to_string()};
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [rec, results] =
      co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
  co_await throw_if_cancelled();
  if (rec) co_return Error(rec.message()).context("resolve mqtt broker host " + host);
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(r.endpoint().address().to_string());
  if (out.empty()) co_return Error("could not resolve to any address").context("resolve mqtt broker host " + host);
  co_return out;
}

Status send_request(struct mosquitto* mosq, Session& session, const ClientRequest& r) {
  if (r.kind == ClientRequest::Kind::kSubscribe) {
    int rc = mosquitto_subscribe(mosq, nullptr, r.topic.c_str(), r.qos);
    if (rc != MOSQ_ERR_SUCCESS) return Error("mqtt subscribe to " + r.topic + " failed: " + rc_text(rc, errno));
    return Status::success();
  }
  const std::string empty;
  const std::string& payload = r.document ? r.document->text() : empty;
  int mid = 0;
  int rc = mosquitto_publish(mosq, &mid, r.topic.c_str(), static_cast<int>(payload.size()), payload.data(), r.qos,
                             r.retain);
  if (rc != MOSQ_ERR_SUCCESS) {
    // The publish was already handed over by the worker; report it here.
    PLOG_WARN(kOutboundTarget, "mqtt publish ui.event failed", logging::field("error", rc_text(rc, errno)));
    return Status::success();
  }
  if (r.qos > 0) session.inflight.insert(mid);
  return Status::success();
}

}  // namespace

asio::awaitable<Error> poll_eventloop(const MqttClientOptions& options, bus::Receiver<ClientRequest>& requests,
                                     const MessageSink& on_message) {
  init_library();
  auto ex = co_await asio::this_coro::executor;
  const auto started = Clock::now();
  const auto connect_deadline = started + options.connect_timeout;

  Session session;
  session.max_incoming = options.max_incoming_packet;
  Handle handle(mosquitto_new(options.client_id.c_str(), options.clean_session, &session));
  if (!handle) co_return Error("create mqtt client: " + Error::from_errno(errno).message());
  struct mosquitto* mosq = handle.get();
  mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_int_option(mosq, MOSQ_OPT_SEND_MAXIMUM, options.max_inflight);
  mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
  if (options.username) {
    const std::string password = options.password.value_or(std::string());
    int rc = mosquitto_username_pw_set(mosq, options.username->c_str(), password.c_str());
    if (rc != MOSQ_ERR_SUCCESS) co_return Error("set mqtt credentials: " + rc_text(rc, errno));
  }
  mosquitto_connect_callback_set(mosq, handle_connect);
  mosquitto_disconnect_callback_set(mosq, handle_disconnect);
  mosquitto_publish_callback_set(mosq, handle_publish);
  mosquitto_message_callback_set(mosq, handle_message);

  auto addresses = co_await broker_addresses(options.host, options.port);
  if (!addresses.ok()) co_return std::move(addresses).error();
  std::optional<Error> connect_error;
  bool connecting = false;
  for (const auto& addr : addresses.value()) {
    int rc = mosquitto_connect_async(mosq, addr.c_str(), options.port, options.keep_alive_sec);
    if (rc == MOSQ_ERR_SUCCESS) {
      connecting = true;
      break;
    }
    connect_error = Error("connect to mqtt broker " + options.host + ":" + std::to_string(options.port) + ": " +
                          rc_text(rc, errno));
  }
  if (!connecting) co_return std::move(*connect_error);

  int fd = ::fcntl(mosquitto_socket(mosq), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) co_return Error::from_errno(errno).context("watch mqtt client socket");
  // Declared after the handle: closed first, while libmosquitto still owns its fd.
  asio::posix::stream_descriptor sd(ex, fd);
  asio::steady_timer timer(ex);
  auto last_misc = started;

  while (true) {
    // Received publishes first, one at a time, in arrival order; also those
    // that came in just before the connection failed.
    bool sink_failed = false;
    while (!session.incoming.empty() && !sink_failed) {
      Incoming in = std::move(session.incoming.front());
      session.incoming.pop_front();
      size_t size = publish_packet_size(in.topic.size(), in.payload.size(), in.qos > 0);
      if (size > session.max_incoming) {
        PLOG_WARN(kLifecycleTarget, "mqtt inbound command rejected",
                  logging::field("topic", in.topic),
                  logging::field("error", "incoming packet of " + std::to_string(size) +
                                              " bytes exceeds the limit of " + std::to_string(session.max_incoming) +
                                              " bytes"));
        continue;
      }
      Status st = co_await on_message(in.topic, in.payload);
      if (!st.ok()) {
        sink_failed = true;
        session.fail(std::move(st).error());
      }
    }
    if (session.failure) co_return std::move(*session.failure);

    auto now = Clock::now();
    if (!session.connected && now >= connect_deadline) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(options.connect_timeout).count();
      co_return Error("mqtt connection not accepted within " + std::to_string(ms) + " ms");
    }
    if (now - last_misc >= kMiscInterval) {
      last_misc = now;
      int rc = mosquitto_loop_misc(mosq);
      if (rc != MOSQ_ERR_SUCCESS) session.fail(Error("mqtt client: " + rc_text(rc, errno)));
      if (session.failure) co_return std::move(*session.failure);
    }

    // Requests go out only on an accepted connection, while the socket keeps
    // up and fewer than the limit of publishes wait for their acknowledgement.
    auto can_send = [&] {
      return session.connected && !session.failure &&
             session.inflight.size() < static_cast<size_t>(options.max_inflight) && !mosquitto_want_write(mosq);
    };
    while (can_send()) {
      auto r = requests.try_receive();
      if (!r) break;
      Status st = send_request(mosq, session, *r);
      if (!st.ok()) session.fail(std::move(st).error());
    }
    if (session.failure) co_return std::move(*session.failure);

    bool want_write = mosquitto_want_write(mosq);
    bool want_requests = can_send() && !requests.is_ended();
    auto wake = last_misc + kMiscInterval;
    if (!session.connected && connect_deadline < wake) wake = connect_deadline;
    timer.expires_at(wake);

    using WaitType = asio::posix::descriptor_base::wait_type;
    auto which = co_await (ready(sd, WaitType::wait_read, true) || ready(sd, WaitType::wait_write, want_write) ||
                           queued(requests, want_requests) || tick(timer));
    co_await throw_if_cancelled();

    if (which.index() == 0) {
      int rc = mosquitto_loop_read(mosq, 1);
      if (rc != MOSQ_ERR_SUCCESS) session.fail(Error("mqtt client: " + rc_text(rc, errno)));
      // Acknowledgements queued by the read go out now, so a busy reading
      // side cannot starve the writing one.
      if (!session.failure && mosquitto_want_write(mosq)) {
        rc = mosquitto_loop_write(mosq, 1);
        if (rc != MOSQ_ERR_SUCCESS) session.fail(Error("mqtt client: " + rc_text(rc, errno)));
      }
    } else if (which.index() == 1) {
      int rc = mosquitto_loop_write(mosq, 1);
      if (rc != MOSQ_ERR_SUCCESS) session.fail(Error("mqtt client: " + rc_text(rc, errno)));
    }
  }
}

}  // namespace pelmora::connectors::mqtt

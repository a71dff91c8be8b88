#include "mqtt_broker/broker_thread.h"

#include <pthread.h>
#include <pwd.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/crypto.h>

#include "common/wall_clock.h"
#include "logging/log.h"
#include "logging/run_guard.h"
#include "mqtt_broker/broker_log.h"
#include "mqtt_broker/child_process.h"
#include "mqtt_broker/exit_status.h"
#include "mqtt_broker/log_target.h"
#include "mqtt_broker/password_file.h"
#include "mqtt_broker/private_dir.h"
#include "mqtt_broker/ws_relay.h"

namespace pelmora::mqtt_broker {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// mosquitto gets only what a program needs, none of the gateway's settings
// (the broker password may be among them).
std::vector<std::string> broker_environment() {
  std::vector<std::string> keep;
  for (const char* name : {"PATH", "HOME", "TZ", "LANG", "LC_ALL", "LC_CTYPE", "LC_MESSAGES"}) {
    if (const char* v = ::getenv(name)) keep.push_back(std::string(name) + "=" + v);
  }
  return keep;
}

std::string running_user() {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return {};
  return found->pw_name;
}

// The broker's whole life, on the calling thread, which runs `ioc`. A
// terminal cancellation on `stop` kills mosquitto.
Status run_broker(const BrokerOptions& options, asio::io_context& ioc, asio::cancellation_slot stop,
                  BrokerReports& reports) {
  PLOG_INFO(kLogTarget, "Starting embedded MQTT broker", logging::field("ws_port", options.port));

  auto line = password_file_line(kBrokerUser, options.password);
  if (!line.ok()) return std::move(line).error();
  MosquittoFiles files;
  files.password_line = std::move(line.value());
  files.run_as_user = running_user();
  files.max_connections = options.max_connections;
  files.max_queued_messages = options.max_queued_messages;
  files.max_inflight_messages = options.max_inflight_messages;
  // mosquitto limits whole packets; leave room for the fixed header, a
  // topic and properties on top of the payload limit.
  files.max_packet_size = options.max_payload_size + 4096;
  // Directories of brokers that were killed (no one could remove them).
  std::string parent = options.private_dir.empty() ? system_temp_dir()
                                                   : std::filesystem::path(options.private_dir).parent_path().string();
  if (size_t swept = PrivateBrokerDir::sweep_stale(parent, wall_clock::now_ns()); swept > 0) {
    PLOG_DEBUG(kLogTarget, "removed stale broker directories", logging::field("count", swept));
  }
  auto dir = options.private_dir.empty() ? PrivateBrokerDir::create(files, parent)
                                         : PrivateBrokerDir::create_at(files, options.private_dir);
  if (!dir.ok()) return std::move(dir).error();

  SpawnSpec launch;
  launch.program = options.program;
  launch.argv = {options.program, "-c", dir->config_path()};
  launch.env = broker_environment();
  launch.pipe_stderr = true;
  auto child = ChildProcess::spawn(launch);
  if (!child.ok()) return std::move(child).error().context("start mqtt broker program " + options.program);
  int broker_output = child->release_stderr();

  std::optional<Error> fatal;
  std::optional<int> exit_status;
  std::optional<Error> wait_error;
  bool exited = false;
  {
    WsRelay relay(ioc, RelayOptions{.port = options.port,
                                    .unix_socket_path = dir->socket_path(),
                                    .max_connections = options.max_connections,
                                    .connect_timeout = options.connect_timeout});
    bool stopping = false;
    asio::steady_timer startup_pause(ioc);

    auto kill_broker = [&child] {
      if (auto st = child->kill(); !st) {
        PLOG_WARN(kLogTarget, "kill mqtt broker program failed", logging::field("error", st.error().message()));
      }
    };

    // mosquitto's lines go through our log; they end with its exit.
    bool output_done = false;
    asio::co_spawn(ioc, log_broker_output(ioc.get_executor(), broker_output),
                   [&output_done](std::exception_ptr) { output_done = true; });

    // Watches mosquitto; its exit ends everything else.
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          auto r = co_await child->async_wait();
          if (r.ok()) {
            exit_status = r.value();
          } else {
            wait_error = std::move(r).error();
          }
          exited = true;
          stopping = true;
          startup_pause.cancel();
          relay.stop();
        },
        [&](std::exception_ptr e) {
          if (e && !exited) {
            wait_error = Error("wait for mqtt broker program failed");
            exited = true;
            relay.stop();
          }
        });

    // Waits for mosquitto's Unix socket, then serves the WebSocket side.
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          while (!stopping) {
            asio::local::stream_protocol::socket probe(ioc);
            auto [ec] = co_await probe.async_connect(
                asio::local::stream_protocol::endpoint(dir->socket_path()), asio::as_tuple(asio::use_awaitable));
            if (!ec) break;
            startup_pause.expires_after(20ms);
            co_await startup_pause.async_wait(asio::as_tuple(asio::use_awaitable));
          }
          if (stopping) co_return;
          // mosquitto has read its files; a later kill leaves no hash behind.
          dir->remove_secrets();
          if (auto st = relay.bind(); !st) {
            fatal = std::move(st).error();
            kill_broker();
            co_return;
          }
          reports.try_send(boost::system::error_code(), BrokerListening{relay.local_port()});
          auto served = co_await relay.serve();
          if (!served.ok() && !stopping) {
            fatal = std::move(served).error();
            kill_broker();
          }
        },
        [&](std::exception_ptr e) {
          if (e && !fatal) {
            fatal = Error("websocket relay failed");
            kill_broker();
          }
        });

    stop.assign([kill_broker](asio::cancellation_type) { kill_broker(); });
    // A relay connection whose handler throws ends alone; the loop goes on.
    while (!exited && logging::step_guarded(kLogTarget, [&] { return ioc.run_one(); }) > 0) {
    }
    stop.clear();
    // mosquitto's last lines, never waiting long for them; then whatever the
    // closed connections have ready. (The io_context never runs out of work
    // here: that is no sign of the end.)
    auto until = std::chrono::steady_clock::now() + 2s;
    while (!output_done && logging::step_guarded(kLogTarget, [&] { return ioc.run_one_until(until); }) > 0) {
    }
    while (logging::step_guarded(kLogTarget, [&] { return ioc.poll_one(); }) > 0) {
    }
  }

  if (fatal) return std::move(*fatal);
  if (wait_error) return std::move(*wait_error);
  if (exit_status && *exit_status != 0) {
    return Error("mqtt broker program " + options.program + " exited with " + exit_status_text(*exit_status));
  }
  return Status::success();
}

}  // namespace

// Everything the two sides share. The channel and the stop signal live on
// the broker's io_context, which lives as long as either side holds it.
struct BrokerThread::Shared {
  asio::io_context ioc{1};
  BrokerReports reports{ioc, 2};
  asio::cancellation_signal stop;
};

BrokerReports& BrokerThread::reports() { return shared_->reports; }

// The signal is emitted on the broker thread, which alone touches it. The
// handler runs only while that io_context runs, so the pointer holds.
void BrokerThread::stop() {
  asio::post(shared_->ioc, [shared = shared_.get()] { shared->stop.emit(asio::cancellation_type::terminal); });
}

Result<BrokerThread> spawn_broker_thread(BrokerOptions options) {
  auto shared = std::make_shared<BrokerThread::Shared>();
  // A receiver's wait counts as work on the broker's io_context; without
  // this, the end of one before the broker has work of its own would stop
  // that io_context. Taken before the receiver can start waiting.
  auto work = asio::make_work_guard(shared->ioc);
  try {
    std::thread thread([options = std::move(options), shared, work = std::move(work)]() mutable {
      Status result;
      try {
        result = run_broker(options, shared->ioc, shared->stop.slot(), shared->reports);
        if (!result.ok()) result = std::move(result).error().context("embedded mqtt broker stopped");
      } catch (...) {
        result = Error("pelmora-mqtt-broker panicked");
      }
      // The process may end as soon as the result is in: free this thread's
      // OpenSSL state (the salt's random generator) now, not at thread exit.
      OPENSSL_thread_stop();
      // The buffer holds both reports; a receiver that is gone is no fault.
      shared->reports.try_send(boost::system::error_code(), BrokerReport(std::move(result)));
      // Before `shared` goes, which may take the io_context with it.
      work.reset();
    });
    // Thread names are limited to 15 characters.
    pthread_setname_np(thread.native_handle(), "pelmora-mqtt-br");
    thread.detach();
  } catch (const std::system_error& e) {
    return Error::from_errno(e.code().value()).context("spawn pelmora-mqtt-broker thread");
  }
  return BrokerThread(std::move(shared));
}

}  // namespace pelmora::mqtt_broker

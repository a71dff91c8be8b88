#include "runtime/run.h"

#include <cstdio>
#include <type_traits>

#include "config/load.h"
#include "logging/log.h"
#include "runtime/config_log.h"
#include "runtime/server/start.h"

#if __has_include("mqtt_broker/broker_child.h")
#include "mqtt_broker/broker_child.h"
#else
// TEMPORARY until the embedded broker lands.
namespace pelmora::mqtt_broker {
inline Status run_mqtt_broker(uint16_t, const config::AppConfig&) { return Error("embedded broker not built"); }
}  // namespace pelmora::mqtt_broker
#endif

namespace pelmora::runtime {

namespace {

constexpr std::string_view kLogTarget = "pelmora_server::runtime";

template <class T>
struct is_awaitable : std::false_type {};
template <class T, class E>
struct is_awaitable<boost::asio::awaitable<T, E>> : std::true_type {};

// The broker child may be a coroutine or a blocking call; either way its
// result is the result of the process.
boost::asio::awaitable<Status> run_broker_child(uint16_t port, const config::AppConfig& cfg) {
  using R = decltype(mqtt_broker::run_mqtt_broker(port, cfg));
  if constexpr (is_awaitable<R>::value) {
    co_return co_await mqtt_broker::run_mqtt_broker(port, cfg);
  } else {
    co_return mqtt_broker::run_mqtt_broker(port, cfg);
  }
}

}  // namespace

std::string exit_message(const Error& error) { return "Error: " + error.render() + "\n"; }

boost::asio::awaitable<Status> run(Args args) {
  auto loaded = config::load_from_path(std::nullopt);
  if (!loaded.ok()) co_return std::move(loaded).error();
  config::AppConfig cfg = std::move(loaded.value());

  logging::init(cfg.log_level);

  if (args.run_embedded_mqtt_broker) co_return co_await run_broker_child(args.embedded_mqtt_broker_port, cfg);

  apply_cli_overrides(cfg, args);
  PLOG_INFO(kLogTarget, "config loaded", logging::field("config", RuntimeConfigLog::from(cfg).render()));

  co_return co_await start_services(std::move(args), std::move(cfg));
}

boost::asio::awaitable<int> main_body(int argc, const char* const* argv) {
  ParseOutcome parsed = Args::parse(argc, argv);
  if (!parsed.run) co_return parsed.exit_status;
  Status status = co_await run(std::move(parsed.args));
  if (status.ok()) co_return 0;
  std::string msg = exit_message(status.error());
  std::fflush(stdout);
  std::fwrite(msg.data(), 1, msg.size(), stderr);
  std::fflush(stderr);
  co_return 1;
}

}  // namespace pelmora::runtime

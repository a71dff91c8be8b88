/*
 * Turns a command line into an exit code. main_body parses the arguments, awaits run, and on
 * failure writes an "Error: " line to stderr and returns 1. run loads the configuration and starts
 * logging, then either becomes the embedded broker child or applies the overrides and starts the
 * services.
 */
#include "runtime/run.h"

#include <cstdio>

#include "config/load.h"
#include "logging/log.h"
#include "mqtt_broker/broker_child.h"
#include "runtime/config_log.h"
#include "runtime/log_target.h"
#include "runtime/server/start.h"

namespace pelmora::runtime {

std::string exit_message(const Error& error) { return "Error: " + error.render() + "\n"; }

boost::asio::awaitable<Status> run(Args args, boost::asio::thread_pool::executor_type blocking) {
  auto loaded = config::load_from_path(std::nullopt);
  if (!loaded.ok()) co_return std::move(loaded).error();
  config::AppConfig cfg = std::move(loaded.value());

  logging::init(cfg.log_level);

  // This branch returns before apply_cli_overrides, so the broker child runs on the file
  // configuration alone and never logs "config loaded".
  if (args.run_embedded_mqtt_broker) co_return co_await mqtt_broker::run_mqtt_broker(args.embedded_mqtt_broker_port, cfg);

  apply_cli_overrides(cfg, args);
  PLOG_INFO(kLogTarget, "config loaded", logging::field("config", RuntimeConfigLog::from(cfg).render()));

  co_return co_await start_services(std::move(args), std::move(cfg), std::move(blocking));
}

boost::asio::awaitable<int> main_body(int argc, const char* const* argv,
                                      boost::asio::thread_pool::executor_type blocking) {
  ParseOutcome parsed = Args::parse(argc, argv);
  if (!parsed.run) co_return parsed.exit_status;
  Status status = co_await run(std::move(parsed.args), std::move(blocking));
  if (status.ok()) co_return 0;
  std::string msg = exit_message(status.error());
  // Flushing stdout first puts pending standard output ahead of the error text.
  std::fflush(stdout);
  std::fwrite(msg.data(), 1, msg.size(), stderr);
  std::fflush(stderr);
  co_return 1;
}

}  // namespace pelmora::runtime

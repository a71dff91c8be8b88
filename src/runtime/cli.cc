/*
 * Reads the command line with CLI11. Every value is taken as a string, with an environment
 * fallback, and the two port options are checked by the decimal-only validator. Parse failures and
 * help requests become an exit status in the ParseOutcome. An option that was not given stays
 * unset in Args, and apply_cli_overrides then leaves the configured value in place.
 */
#include "runtime/cli.h"

#include <iostream>

#include <CLI/CLI.hpp>

#include "common/text.h"
#include "config/load.h"

namespace pelmora::runtime {

std::optional<uint16_t> parse_port(std::string_view text) {
  // The bound is UINT16_MAX, the largest value the narrowing cast below can hold.
  auto v = text::parse_decimal(text, UINT16_MAX);
  if (!v) return std::nullopt;
  return static_cast<uint16_t>(*v);
}

namespace {

// Ports are taken as text: the parser's own integer reading accepts octal,
// hexadecimal and empty values.
CLI::Validator port_validator() {
  // The callback returns an empty string to accept and a message to reject; escape_control keeps
  // control bytes of the bad value from reaching the terminal raw.
  return CLI::Validator(
      [](std::string& value) -> std::string {
        if (parse_port(value)) return {};
        return "invalid port `" + text::escape_control(value) + "`: expected a decimal number from 0 to 65535";
      },
      "", "PORT");
}

}  // namespace

ParseOutcome Args::parse(int argc, const char* const* argv) { return parse(argc, argv, std::cout, std::cerr); }

ParseOutcome Args::parse(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  // Empty description; "pelmora-server" is the name shown in the usage line.
  CLI::App app{"", "pelmora-server"};
  std::string static_dir, assets_dir, port, ws_paths, broker_port;
  bool run_broker = false;

  // A value read from the environment variable also counts as given for count() below.
  auto* o_static = app.add_option("--static-dir", static_dir, "Путь к статике фронтенда")
                       ->type_name("STATIC_DIR")
                       ->envname("PELMORA_STATIC_DIR");
  auto* o_assets = app.add_option("--assets-dir", assets_dir,
                                  "Путь к ассетам панели (handsets.json, query-handsets.json)")
                       ->type_name("ASSETS_DIR")
                       ->envname("PELMORA_ASSETS_DIR");
  auto* o_port = app.add_option("--port", port, "Порт HTTP/WS")
                     ->type_name("PORT")
                     ->envname("PELMORA_PORT")
                     ->check(port_validator());
  auto* o_ws = app.add_option("--ws-paths", ws_paths, "Пути WS (CSV)")
                   ->type_name("WS_PATHS")
                   ->envname("PELMORA_WS_PATHS");
  // An empty group hides the option from the help text.
  app.add_flag("--run-embedded-mqtt-broker", run_broker)->group("");
  auto* o_broker_port = app.add_option("--embedded-mqtt-broker-port", broker_port)
                            ->type_name("EMBEDDED_MQTT_BROKER_PORT")
                            ->check(port_validator())
                            ->group("");

  ParseOutcome outcome;
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // For a help request app.exit prints the help to `out` and returns 0.
    outcome.exit_status = app.exit(e, out, err);
    out.flush();
    return outcome;
  } catch (const CLI::ParseError& e) {
    // app.exit writes the error message to `err` and returns its own code.
    int code = app.exit(e, out, err);
    err.flush();
    // Help and version requests end well; every other rejection is status 2.
    outcome.exit_status = code == 0 ? 0 : 2;
    return outcome;
  }

  Args& a = outcome.args;
  // Only the options that were given are copied in, so absent ones stay nullopt.
  if (o_static->count()) a.static_dir = static_dir;
  if (o_assets->count()) a.assets_dir = assets_dir;
  if (o_port->count()) a.port = parse_port(port);
  if (o_ws->count()) a.ws_paths = ws_paths;
  a.run_embedded_mqtt_broker = run_broker;
  // The validator already accepted this text, so parse_port yields a value here; when the option
  // is absent the default 4501 remains.
  if (o_broker_port->count()) a.embedded_mqtt_broker_port = *parse_port(broker_port);
  outcome.run = true;
  return outcome;
}

void apply_cli_overrides(config::AppConfig& cfg, const Args& args) {
  if (args.static_dir) cfg.static_dir = *args.static_dir;
  if (args.assets_dir) cfg.assets_dir = *args.assets_dir;
  // The configured list is moved in as the fallback that parse_ws_paths may return.
  if (args.ws_paths) cfg.ws_paths = config::parse_ws_paths(*args.ws_paths, std::move(cfg.ws_paths));
  if (args.port) cfg.port = *args.port;
}

}  // namespace pelmora::runtime

// Args: the command line of pelmora-server (with environment fallbacks read
// while parsing), and apply_cli_overrides, which lays it over the
// configuration. Two hidden options serve the embedded broker child.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>

#include "config/app.h"

namespace pelmora::runtime {

struct ParseOutcome;

struct Args {
  std::optional<std::string> static_dir;
  std::optional<std::string> assets_dir;
  std::optional<uint16_t> port;
  std::optional<std::string> ws_paths;
  bool run_embedded_mqtt_broker = false;
  uint16_t embedded_mqtt_broker_port = 4501;

  // Parses the process arguments. Help goes to `out`, usage errors to `err`.
  static ParseOutcome parse(int argc, const char* const* argv);
  static ParseOutcome parse(int argc, const char* const* argv, std::ostream& out, std::ostream& err);
};

// What the caller does next: run with the Args, or exit at once with
// `exit_status` (0 after help, 2 for a rejected command line).
struct ParseOutcome {
  bool run = false;
  int exit_status = 0;
  Args args;
};

// A port as decimal digits only, 0 to 65535.
std::optional<uint16_t> parse_port(std::string_view text);

// Command-line values over the configuration: static_dir, assets_dir,
// ws_paths (through parse_ws_paths with the configured list as fallback), port.
void apply_cli_overrides(config::AppConfig& cfg, const Args& args);

}  // namespace pelmora::runtime

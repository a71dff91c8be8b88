// The gateway configuration reader, file text to effective configuration.
// What it accepts, the admin service's check of a replacement document
// accepts too, and the other way round (else an accepted replacement would
// stop the gateway at its next start); the accepted document written back
// as text reads to the same configuration; every enabled connector loads.
#include <string>

#include "common/json.h"
#include "config/connector_config.h"
#include "config/load.h"
#include "fuzz/fuzz_support.h"

namespace config = pelmora::config;
namespace json = pelmora::json;

namespace {

// The effective values the reader decides, as one comparable value.
json::Json effective(const config::AppConfig& c) {
  json::Json brain = json::Json::object();
  for (const auto& [k, v] : c.brain_data) brain[k] = v;
  return {{"host", c.host},
          {"port", c.port},
          {"static", c.static_dir},
          {"assets", config::effective_assets_dir(c)},
          {"ws", c.ws_paths},
          {"passcode", c.passcode ? json::Json(*c.passcode) : json::Json()},
          {"log", c.log_level},
          {"flags", json::Json::array({c.ws_secure_enabled, c.ws_secure_require, c.enable_delta_batch, c.bypass_delta_filter})},
          {"ms", json::Json::array({c.delta_batch_ms, c.heartbeat_interval_ms, c.status_interval_ms})},
          {"files", json::Json::array({c.identity_document_path, c.device_key_path})},
          {"broker", json::Json::array({c.embedded_mqtt_broker_password, c.embedded_mqtt_broker_program})},
          {"brain", brain}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = pelmora::fuzz::as_text(data, size);
  auto root = config::parse_root_config_text(text, "fuzz.json");
  auto doc = json::parse(text, {.reject_duplicate_keys = true});
  if (doc.ok()) FUZZ_CHECK(config::validate_root_config_value(*doc).ok() == root.ok());
  if (!root.ok()) {
    FUZZ_CHECK(!root.error().message().empty());
    return 0;
  }
  FUZZ_CHECK(doc.ok());

  config::AppConfig cfg = config::AppConfig::defaults();
  auto connectors = config::try_load_connectors_from_config(root->connectors);
  FUZZ_CHECK(connectors.ok());
  config::apply_root_config(cfg, std::move(*root));
  FUZZ_CHECK(!cfg.ws_paths.empty());
  for (const auto& p : cfg.ws_paths) FUZZ_CHECK(!p.empty());

  auto again = config::parse_root_config_text(json::dump(*doc), "fuzz.json");
  FUZZ_CHECK(again.ok());
  config::AppConfig cfg2 = config::AppConfig::defaults();
  config::apply_root_config(cfg2, std::move(*again));
  FUZZ_CHECK(json::strict_equal(effective(cfg), effective(cfg2)));
  return 0;
}

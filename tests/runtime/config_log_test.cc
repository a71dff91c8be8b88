/*
 * Checks the single-line configuration log that RuntimeConfigLog::from(cfg).render() builds. With
 * the defaults, every field appears once, in a fixed order, separated by single spaces. Text
 * values are quoted, and quotes and line feeds inside them are escaped. None of the secret values
 * set in the test appears in the output.
 */
#include "runtime/config_log.h"

#include <gtest/gtest.h>

namespace pelmora::runtime {
namespace {

TEST(RuntimeConfigLog, RendersEveryFieldInOrder) {
  config::AppConfig cfg = config::AppConfig::defaults();
  // The later substring searches depend on this layout: each field is preceded by a space and,
  // except the last, followed by one.
  EXPECT_EQ(RuntimeConfigLog::from(cfg).render(),
            "RuntimeConfigLog host=\"0.0.0.0\" port=8080 static_dir=\"/opt/Project/WWW\" assets_dir=none "
            "ws_paths=[\"/ui-panel\",\"/ws\",\"/ui\",\"/web-client\"] passcode_set=false log_level=\"error\" "
            "ws_secure_enabled=false ws_secure_require=false identity_document_path=\"/var/lib/pelmora/identity.json\" "
            "device_key_path=\"/var/lib/pelmora/device.key\" enable_delta_batch=true delta_batch_ms=5 "
            "bypass_delta_filter=false heartbeat_interval_ms=30000 status_interval_ms=10000");
}

TEST(RuntimeConfigLog, ShowsNoSecretAndQuotesTexts) {
  config::AppConfig cfg = config::AppConfig::defaults();
  cfg.passcode = "";
  cfg.assets_dir = "/a\"b\n";
  // An empty path list still renders, as [], and is not dropped.
  cfg.ws_paths = {};
  std::string r = RuntimeConfigLog::from(cfg).render();
  EXPECT_NE(r.find(" passcode_set=true "), std::string::npos) << r;
  // A blank or a quote inside a text stays inside its quotes; a line feed cannot start a forged line.
  cfg.static_dir = "/my dir/x\" y=1";
  r = RuntimeConfigLog::from(cfg).render();
  EXPECT_NE(r.find(" static_dir=\"/my dir/x\\\" y=1\" "), std::string::npos) << r;
  // The quote becomes \" and the line feed becomes \n, so the whole value stays one quoted token
  // on one line.
  EXPECT_NE(r.find(" assets_dir=\"/a\\\"b\\n\" "), std::string::npos) << r;
  EXPECT_NE(r.find(" ws_paths=[] "), std::string::npos) << r;

  cfg.passcode = "pass-9f1";
  cfg.authorized_token = "token-4c2";
  cfg.embedded_mqtt_broker_password = "broker-77x";
  r = RuntimeConfigLog::from(cfg).render();
  // The fourth text is set nowhere in this test, yet it is checked as well.
  for (const char* secret : {"pass-9f1", "token-4c2", "broker-77x", "tessaloni"})
    EXPECT_EQ(r.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace pelmora::runtime

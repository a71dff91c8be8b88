// A complete directory for running the real gateway in a test: generated
// device key and identity document, an empty project, a static directory and
// a configuration file on 127.0.0.1 port 0.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/test_env.h"
#include "testing/net.h"

namespace pelmora::testing {


// Writes keys, identity, project and www under `dir`; returns the config path.
// `extra` is spliced into the configuration object (with a leading comma).
inline std::string prepare_gateway_dir(const TempDir& dir, const std::string& extra = "") {
  std::string root = dir.path().string();
  std::string key = root + "/device.key";
  std::string cmd = "openssl genpkey -algorithm ed25519 -out '" + key + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return "";
  write_file(dir / "identity.json", R"({"device_id": "test-gateway"})");
  write_file(dir / "www/index.html", "<html></html>");
  write_file(dir / "project/.keep", "");
  std::string cfg = root + "/gateway.json";
  write_file(cfg, "{\"logLevel\": \"info\", \"host\": \"127.0.0.1\", \"port\": 0, \"staticDir\": \"" + root +
                      "/www\", \"assetsDir\": \"" + root + "/project\", \"identityDocumentPath\": \"" + root +
                      "/identity.json\", \"deviceKeyPath\": \"" + key + "\"" + extra + "}");
  return cfg;
}

}  // namespace pelmora::testing

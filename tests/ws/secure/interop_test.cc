// The panel side written in Python from the protocol description talks to
// the gateway's side with fresh random keys: handshake, one envelope each way.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/json.h"
#include "ws/secure/handshake.h"
#include "ws/secure/helpers.h"
#include "ws/secure/vectors.h"

namespace pelmora::ws::secure {
namespace {

namespace fs = std::filesystem;
constexpr const char* kPython = "/usr/bin/python3";

// Runs one step of the Python panel with the input object; its printed object.
json::Json run_panel(const fs::path& dir, const char* step, const json::Json& input) {
  const fs::path in = dir / (std::string(step) + ".json");
  std::ofstream(in) << json::dump(input);
  const std::string cmd = std::string(kPython) + " " + PELMORA_SOURCE_DIR "/tests/ws/secure/panel_client.py " +
                          step + " " + in.string();
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return nullptr;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) != 0) return nullptr;
  auto parsed = json::parse(out);
  return parsed ? parsed.value() : json::Json(nullptr);
}

TEST(Interop, PythonPanelCompletesSessionFromProtocolText) {
  if (::access(kPython, X_OK) != 0) GTEST_SKIP() << "no " << kPython;
  std::string tmpl = (fs::temp_directory_path() / "pelmora-interop-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());

  auto ctx = SecureServerCtx::create(json::parse(vectors::kIdentity).value(), vectors::kDevicePem);
  ASSERT_TRUE(ctx.ok());

  const json::Json hello = run_panel(dir, "hello", json::Json::object());
  ASSERT_TRUE(hello.is_object());
  std::optional<Handshake> hs = try_handshake(hello["hello"].get<std::string>(), *ctx.value());
  ASSERT_TRUE(hs.has_value());
  std::optional<SecureSession> session = std::move(hs->session);

  const std::string status = R"({"type":"brain_status_color_msg","ü":"✓"})";
  auto frame = testutil::seal(*session, "brain_status_color_msg", status);
  ASSERT_TRUE(frame.ok());

  const json::Json reply = run_panel(
      dir, "session",
      {{"priv", hello["priv"]},
       {"nonce_c", hello["nonce_c"]},
       {"server_hello", hs->server_hello},
       {"device_pub", std::string(vectors::kDevicePubHex)},
       {"server_envelope", frame.value()},
       {"reply", R"({"path":"/api/v1/status"})"}});
  fs::remove_all(dir);
  ASSERT_TRUE(reply.is_object());
  EXPECT_EQ(reply["identifier"], "gw-0001");
  EXPECT_EQ(reply["opened"], status);
  EXPECT_EQ(session->open(reply["envelope"].get<std::string>()), R"({"path":"/api/v1/status"})");
}

}  // namespace
}  // namespace pelmora::ws::secure

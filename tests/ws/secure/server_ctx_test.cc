#include "ws/secure/server_ctx.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "ws/secure/helpers.h"
#include "ws/secure/vectors.h"

namespace pelmora::ws::secure {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "pelmora-secure-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string write(const std::string& name, std::string_view content) const {
    const std::string p = (path_ / name).string();
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string path(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

TEST(SecureServerCtx, LoadsIdentityAndEd25519Key) {
  TempDir dir;
  auto ctx = SecureServerCtx::load(dir.write("id.json", vectors::kIdentity), dir.write("key.pem", vectors::kDevicePem));
  ASSERT_TRUE(ctx.ok()) << ctx.error().render();
  EXPECT_EQ(ctx.value()->identifier(), "gw-0001");
  EXPECT_EQ(ctx.value()->identity_document()["site"]["room"], 7);
  // It signs with the device key.
  Signature sig{};
  ASSERT_TRUE(ctx.value()->sign("probe", sig));
  EXPECT_TRUE(testutil::verify_ed25519(testutil::arr<32>(vectors::kDevicePubHex), "probe", testutil::view(sig)));
}

TEST(SecureServerCtx, RefusesKeysThatAreNotPlainEd25519) {
  const std::string_view bad_keys[] = {
      vectors::kDevicePemEncrypted,  // must fail, never prompt
      vectors::kX25519Pem,           // another key type
      "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
      "",
      "not a key",
  };
  for (auto pem : bad_keys) {
    SCOPED_TRACE(std::string(pem));
    EXPECT_FALSE(SecureServerCtx::create(json::Json::object(), pem).ok());
  }
}

TEST(SecureServerCtx, EveryLoadFailureNamesBothPathsIdentityFirst) {
  TempDir dir;
  const std::string good_id = dir.write("id.json", vectors::kIdentity);
  const std::string good_key = dir.write("key.pem", vectors::kDevicePem);
  struct Case {
    std::string id;
    std::string key;
  };
  const Case cases[] = {
      {dir.path("missing.json"), good_key},
      {dir.write("bad.json", "{\"device_id\":"), good_key},
      {dir.path(""), good_key},  // a directory
      {good_id, dir.path("missing.pem")},
      {good_id, dir.write("x25519.pem", vectors::kX25519Pem)},
      {good_id, dir.write("enc.pem", vectors::kDevicePemEncrypted)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.key);
    auto ctx = SecureServerCtx::load(c.id, c.key);
    ASSERT_FALSE(ctx.ok());
    const std::string& msg = ctx.error().message();
    const size_t id_at = msg.find(c.id);
    const size_t key_at = msg.find(c.key);
    ASSERT_NE(id_at, std::string::npos) << msg;
    ASSERT_NE(key_at, std::string::npos) << msg;
    EXPECT_LT(id_at, key_at) << msg;
    EXPECT_EQ(msg.find("BEGIN"), std::string::npos);
  }
}

TEST(SecureServerCtx, AnyJsonValueIsAnIdentityDocument) {
  TempDir dir;
  const std::string key = dir.write("key.pem", vectors::kDevicePem);
  auto ctx = SecureServerCtx::load(dir.write("id.json", "[\"gw\"]"), key);
  ASSERT_TRUE(ctx.ok());
  EXPECT_EQ(ctx.value()->identifier(), "");
  EXPECT_TRUE(ctx.value()->identity_document().is_array());
}

}  // namespace
}  // namespace pelmora::ws::secure

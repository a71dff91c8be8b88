/*
 * Checks that bootstrap::prepare_runtime and bootstrap::build_ws_router either assemble the
 * WebSocket runtime or refuse it with a usable error. The first test reads the shared state a
 * ServiceFixture built. The other two build a new runtime for each case, against a core made by
 * empty_core, a one-thread blocking pool and an io_context that is never run. Identity and key
 * files are written into a TempDir before any call, so every case points at real paths on disk.
 */
#include <gtest/gtest.h>

#include "ws/bootstrap/build_ws_router.h"
#include "ws/ws_fixture.h"

namespace pelmora::ws {
namespace {

using testing::ServiceFixture;
using testing::TempDir;

// The fixture's server identity is named "unit", and the state's core must compare equal to the
// core the fixture holds.
TEST(PrepareRuntimeTest, BuildsSharedStateWithTheServerIdentity) {
  ServiceFixture f;
  ASSERT_TRUE(f.ws.has_value());
  ASSERT_NE(f.state().secure_ctx, nullptr);
  EXPECT_EQ(f.state().secure_ctx->identifier(), "unit");
  EXPECT_EQ(f.state().core, f.core);
  ASSERT_NE(f.state().layouts, nullptr);
}

// Builds a core from HandsetManager::empty over a directory that does not exist, with default
// options. Each case calls it again, so no core is shared between cases.
std::shared_ptr<core::Core> empty_core(boost::asio::io_context& ioc) {
  return std::make_shared<core::Core>(ioc.get_executor(), handset::HandsetManager::empty("/nonexistent"),
                                      core::CoreOptions{});
}

TEST(PrepareRuntimeTest, UnusableIdentityFilesNameBothPaths) {
  TempDir dir;
  const std::string good_id = dir.file("identity.json"), good_key = dir.file("device.key");
  testing::write_file(good_id, R"({"device_id": "x"})");
  ASSERT_TRUE(testing::generate_key(good_key));
  testing::write_file(dir.file("not-json.json"), "{device_id");
  ASSERT_TRUE(testing::generate_key(dir.file("x25519.key"), "x25519"));

  struct Case {
    std::string identity, key;
  };
  // Each case spoils one of the two files and keeps the valid other one made above: a missing
  // identity, an identity that is not JSON, a key generated as x25519, and a missing key.
  Case cases[] = {
      {dir.file("missing.json"), good_key},
      {dir.file("not-json.json"), good_key},
      {good_id, dir.file("x25519.key")},
      {good_id, dir.file("missing.key")},
  };
  boost::asio::thread_pool blocking(1);
  boost::asio::io_context ioc;
  for (const auto& c : cases) {
    auto r = bootstrap::prepare_runtime(config::AppConfig::defaults(), empty_core(ioc), blocking.get_executor(), c.identity,
                                    c.key);
    ASSERT_FALSE(r.ok()) << c.identity << " " << c.key;
    const std::string& msg = r.error().message();
    // Whichever file is at fault, the message must name both paths, identity first. For the x25519
    // case, good_id must appear before the x25519.key path.
    size_t id_at = msg.find(c.identity), key_at = msg.find(c.key);
    ASSERT_NE(id_at, std::string::npos) << msg;
    ASSERT_NE(key_at, std::string::npos) << msg;
    EXPECT_LT(id_at, key_at) << msg;
  }
}

TEST(BuildWsRouterTest, RefusesPathsThatCannotBeExactRoutes) {
  TempDir dir;
  testing::write_file(dir.file("identity.json"), "{}");
  ASSERT_TRUE(testing::generate_key(dir.file("device.key")));
  boost::asio::thread_pool blocking(1);
  boost::asio::io_context ioc;
  struct Case {
    std::vector<std::string> paths;
    bool ok;
  };
  // Only paths that start with a slash and hold no {param} or *wildcard segment, each listed once,
  // are accepted. A path without its slash, a parameter, a wildcard and a duplicate each fail,
  // while an empty list succeeds.
  Case cases[] = {
      {{"/ui-panel", "/ws", "/ui", "/web-client"}, true},
      {{}, true},
      {{"ws"}, false},
      {{"/a/{id}"}, false},
      {{"/a/*rest"}, false},
      {{"/a", "/a"}, false},
  };
  for (const auto& c : cases) {
    config::AppConfig cfg = config::AppConfig::defaults();
    cfg.ws_paths = c.paths;
    auto r = bootstrap::build_ws_router(cfg, empty_core(ioc), blocking.get_executor(), dir.file("identity.json"),
                                        dir.file("device.key"));
    // The failure note falls back to "(none)" because indexing an empty paths vector would be
    // undefined.
    EXPECT_EQ(r.ok(), c.ok) << (c.paths.empty() ? "(none)" : c.paths[0]);
    if (r.ok()) {
      for (const auto& p : c.paths) {
        // Every configured path must route a GET to an upgrade, and an unlisted path must not.
        EXPECT_EQ(r->router.match(http::Verb::get, p).kind, http::Router::Match::Kind::kUpgrade) << p;
      }
      EXPECT_NE(r->router.match(http::Verb::get, "/other").kind, http::Router::Match::Kind::kUpgrade);
    }
  }
}

}  // namespace
}  // namespace pelmora::ws

// Shared set-up for the panel service's C++ tests: a temporary directory
// with a freshly generated device key and identity document, the fixture
// project, and a runner for coroutines.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "core/core.h"
#include "handset/loader.h"
#include "testing/panel_probe.h"
#include "ws/bootstrap/build_ws_router.h"
#include "ws/ws_state.h"

namespace pelmora::ws::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pelmora-ws-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// An Ed25519 (or other `algorithm`) private key in PKCS#8 PEM form.
inline bool generate_key(const std::string& path, const std::string& algorithm = "ed25519") {
  std::string cmd = "openssl genpkey -algorithm " + algorithm + " -out '" + path + "' 2>/dev/null";
  return std::system(cmd.c_str()) == 0;
}

inline std::string fixture_project() { return std::string(PELMORA_SOURCE_DIR) + "/tests/ws/e2e/fixture"; }

// Runs one coroutine to completion on `ioc` (a private one by default).
template <class T>
T run(boost::asio::awaitable<T> aw, boost::asio::io_context* ioc = nullptr) {
  std::optional<boost::asio::io_context> own;
  if (ioc == nullptr) ioc = &own.emplace();
  auto fut = boost::asio::co_spawn(*ioc, std::move(aw), boost::asio::use_future);
  ioc->restart();
  ioc->run();
  return fut.get();
}

// The service state over the fixture project with a generated identity, on
// the fixture's own io_context, layouts read on its own blocking thread.
struct ServiceFixture {
  // The pool outlives the context: what is suspended there holds its strands.
  boost::asio::thread_pool blocking{1};
  boost::asio::io_context ioc;
  TempDir dir;
  std::shared_ptr<core::Core> core;
  std::optional<WsState> ws;

  explicit ServiceFixture(config::AppConfig config = config::AppConfig::defaults()) {
    auto model = handset::load_from_assets_dir(fixture_project());
    core = std::make_shared<core::Core>(ioc.get_executor(), std::move(model).value(), core::CoreOptions::from(config));
    write_file(dir.file("identity.json"), R"({"device_id": "unit"})");
    generate_key(dir.file("device.key"));
    auto r = bootstrap::prepare_runtime(std::move(config), core, blocking.get_executor(), dir.file("identity.json"),
                                    dir.file("device.key"));
    if (r.ok()) ws.emplace(std::move(r).value());
  }
  WsState& state() { return *ws; }

  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    return testing::run(std::move(aw), &ioc);
  }
};

using pelmora::testing::drain;

}  // namespace pelmora::ws::testing

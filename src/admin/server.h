// The admin HTTP server: serves the admin router on the shared HTTP server
// (each connection on its own strand) and, once shutdown() is called, stops
// accepting, closes idle connections and lets requests under way finish.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "admin/state/state.h"
#include "common/error.h"

namespace pelmora::http {
class Drain;
}

namespace pelmora::admin {

struct AdminServerOptions {
  std::size_t header_limit = 16 * 1024;
  std::uint64_t public_body_limit = 2'097'152;
  std::uint64_t protected_body_limit = 534'773'760;
  std::uint64_t upload_part_limit = 524'288'000;
  // Waiting for the head of the next request.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  // Each read of a body and each write of an answer.
  std::chrono::milliseconds io_timeout{std::chrono::seconds(60)};
  // Time limit of every restart command.
  std::chrono::milliseconds restart_timeout{std::chrono::seconds(30)};
};

class AdminServer : public std::enable_shared_from_this<AdminServer> {
 public:
  AdminServer(AppState state, AdminServerOptions options);

  // Accepts until shutdown(), then waits until every connection has ended;
  // success then. Transient accept errors (net/listener.h) are logged as
  // "http accept failed; retrying" and retried; any other ends accepting
  // with the error "admin accept failed" around the server's, returned after
  // the same wait. Spawn it on a strand: shutdown() closes the acceptor
  // through it.
  boost::asio::awaitable<Status> run(boost::asio::ip::tcp::acceptor acceptor);

  // Safe from any thread; idempotent.
  void shutdown();

  const AppState& state() const { return state_; }
  const AdminServerOptions& options() const { return options_; }
  bool draining() const;

 private:
  AppState state_;
  AdminServerOptions options_;
  std::shared_ptr<http::Drain> drain_;
  std::mutex mu_;
  boost::asio::ip::tcp::acceptor* acceptor_ = nullptr;
  boost::asio::any_io_executor acceptor_strand_;
};

}  // namespace pelmora::admin

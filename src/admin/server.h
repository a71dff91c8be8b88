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

#include "admin/app_state.h"
#include "admin/router.h"
#include "common/error.h"

namespace pelmora::http {
class Drain;
}

namespace pelmora::admin {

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

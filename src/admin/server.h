// The admin HTTP server: serves the admin router on the shared HTTP server
// and, once shutdown() is called, stops accepting, closes idle connections
// and lets requests under way finish. It lives on the one executor of its
// acceptor and connections.
#pragma once

#include <memory>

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
  // the same wait.
  boost::asio::awaitable<Status> run(boost::asio::ip::tcp::acceptor acceptor);

  // Idempotent.
  void shutdown();

 private:
  AppState state_;
  AdminServerOptions options_;
  std::shared_ptr<http::Drain> drain_;
  boost::asio::ip::tcp::acceptor* acceptor_ = nullptr;
};

}  // namespace pelmora::admin

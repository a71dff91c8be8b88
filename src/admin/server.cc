#include "admin/server.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "admin/router.h"
#include "http/drain.h"
#include "http/server.h"

namespace pelmora::admin {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

http::ServeOptions serve_options(const AdminServerOptions& o) {
  http::ServeOptions s;
  s.header_limit = o.header_limit;
  // Every admin route streams its body with its own group's limit.
  s.body_limit = o.public_body_limit;
  s.read_timeout = o.idle_timeout;
  s.body_read_timeout = o.io_timeout;
  s.write_timeout = o.io_timeout;
  return s;
}

}  // namespace

AdminServer::AdminServer(AppState state, AdminServerOptions options)
    : state_(std::move(state)), options_(options), drain_(std::make_shared<http::Drain>()) {}

bool AdminServer::draining() const { return drain_->draining(); }

void AdminServer::shutdown() {
  if (drain_->draining()) return;
  drain_->start();
  std::lock_guard lock(mu_);
  if (acceptor_) {
    asio::post(acceptor_strand_, [self = shared_from_this()] {
      std::lock_guard inner(self->mu_);
      if (self->acceptor_) {
        boost::system::error_code ec;
        self->acceptor_->close(ec);
      }
    });
  }
}

asio::awaitable<Status> AdminServer::run(tcp::acceptor acceptor) {
  auto strand = co_await asio::this_coro::executor;
  {
    std::lock_guard lock(mu_);
    acceptor_ = &acceptor;
    acceptor_strand_ = strand;
  }
  auto self = shared_from_this();
  Status result = Status::success();
  if (!draining()) {
    auto router = std::make_shared<const http::Router>(build_admin_router(state_, options_));
    try {
      Status served = co_await http::serve(acceptor, router, serve_options(options_), drain_);
      if (!served.ok() && !draining()) {
        result = std::move(served).error().context("admin accept failed");
        drain_->start();
      }
    } catch (const boost::system::system_error& e) {
      // Closing the acceptor is how shutdown() ends accepting.
      if (e.code() != asio::error::operation_aborted) throw;
    }
  }
  {
    std::lock_guard lock(mu_);
    acceptor_ = nullptr;
  }
  boost::system::error_code ec;
  acceptor.close(ec);
  // Requests under way finish; idle connections were closed by the drain.
  co_await drain_->wait();
  co_return result;
}

}  // namespace pelmora::admin

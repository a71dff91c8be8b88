#include "admin/server.h"

#include <boost/system/system_error.hpp>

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

void AdminServer::shutdown() {
  if (drain_->draining()) return;
  drain_->start();
  boost::system::error_code ec;
  if (acceptor_) acceptor_->close(ec);
}

asio::awaitable<Status> AdminServer::run(tcp::acceptor acceptor) {
  auto self = shared_from_this();
  acceptor_ = &acceptor;
  Status result = Status::success();
  if (!drain_->draining()) {
    auto router = std::make_shared<const http::Router>(build_admin_router(state_, options_));
    try {
      Status served = co_await http::serve(acceptor, router, serve_options(options_), drain_);
      if (!served.ok() && !drain_->draining()) {
        result = std::move(served).error().context("admin accept failed");
        drain_->start();
      }
    } catch (const boost::system::system_error& e) {
      // Closing the acceptor is how shutdown() ends accepting.
      if (e.code() != asio::error::operation_aborted) throw;
    }
  }
  acceptor_ = nullptr;
  boost::system::error_code ec;
  acceptor.close(ec);
  // Requests under way finish; idle connections were closed by the drain.
  co_await drain_->wait();
  co_return result;
}

}  // namespace pelmora::admin

#include "admin/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "admin/connection.h"
#include "logging/log.h"
#include "net/listener.h"

namespace pelmora::admin {

namespace {
constexpr std::string_view kLogTarget = "pelmora_admin::admin::bootstrap";
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
}  // namespace

std::uint64_t AdminServer::add_connection(std::weak_ptr<Connection> c) {
  std::lock_guard lock(mu_);
  std::uint64_t id = next_id_++;
  connections_.emplace(id, std::move(c));
  return id;
}

void AdminServer::remove_connection(std::uint64_t id) {
  std::lock_guard lock(mu_);
  connections_.erase(id);
}

std::size_t AdminServer::open_connections() const {
  std::lock_guard lock(mu_);
  return connections_.size();
}

void AdminServer::shutdown() {
  if (draining_.exchange(true)) return;
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, weak] : connections_)
      if (auto c = weak.lock()) live.push_back(std::move(c));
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
  for (auto& c : live) c->close_if_idle();
}

asio::awaitable<Status> AdminServer::run(tcp::acceptor acceptor) {
  auto strand = co_await asio::this_coro::executor;
  {
    std::lock_guard lock(mu_);
    acceptor_ = &acceptor;
    acceptor_strand_ = strand;
  }
  if (draining_) {
    boost::system::error_code ec;
    acceptor.close(ec);
  }
  asio::steady_timer pause(strand);
  auto self = shared_from_this();
  const net::AcceptRetry retry{kLogTarget, "admin accept failed; retrying"};
  Status result;
  while (!draining_) {
    Result<tcp::socket> socket;
    try {
      socket = co_await net::accept(acceptor, asio::make_strand(acceptor.get_executor()), retry);
    } catch (const boost::system::system_error&) {
      break;  // shutdown() closed the listener
    }
    if (draining_) break;
    if (!socket) {
      result = std::move(socket).error().context("admin accept failed");
      break;
    }
    auto ex = socket->get_executor();
    asio::co_spawn(ex, run_connection(std::move(socket).value(), self), asio::detached);
  }
  {
    std::lock_guard lock(mu_);
    acceptor_ = nullptr;
  }
  boost::system::error_code ec;
  acceptor.close(ec);
  // Requests under way finish; idle connections were closed by shutdown().
  while (open_connections() > 0) {
    pause.expires_after(std::chrono::milliseconds(20));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return result;
}

}  // namespace pelmora::admin

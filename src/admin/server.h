// The admin HTTP server: accepts connections, serves each on its own
// strand (routing, bearer check, per-group body limits, static files of
// the settings front end) and, once shutdown() is called, stops accepting,
// closes idle connections and lets requests under way finish.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "admin/state/state.h"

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
  AdminServer(AppState state, AdminServerOptions options) : state_(std::move(state)), options_(options) {}

  // Accepts until shutdown(), then waits until every connection has ended;
  // success then. Transient accept errors (net/listener.h) are logged as
  // "admin accept failed; retrying" and retried; any other ends accepting
  // with the error "admin accept failed" around the system error, returned
  // after the same wait. Spawn it on a strand: shutdown() closes the
  // acceptor through it.
  boost::asio::awaitable<Status> run(boost::asio::ip::tcp::acceptor acceptor);

  // Safe from any thread; idempotent.
  void shutdown();

  const AppState& state() const { return state_; }
  const AdminServerOptions& options() const { return options_; }
  bool draining() const { return draining_.load(); }

  // Connection bookkeeping for the drain.
  struct Connection {
    virtual ~Connection() = default;
    virtual void close_if_idle() = 0;  // safe from any thread
  };
  std::uint64_t add_connection(std::weak_ptr<Connection> c);
  void remove_connection(std::uint64_t id);
  std::size_t open_connections() const;

 private:
  AppState state_;
  AdminServerOptions options_;
  std::atomic<bool> draining_{false};
  mutable std::mutex mu_;
  std::unordered_map<std::uint64_t, std::weak_ptr<Connection>> connections_;
  std::uint64_t next_id_ = 1;
  boost::asio::ip::tcp::acceptor* acceptor_ = nullptr;
  boost::asio::any_io_executor acceptor_strand_;
};

}  // namespace pelmora::admin

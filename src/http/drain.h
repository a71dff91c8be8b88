// Drain: the open connections of one HTTP server, so that it can stop
// gracefully. Once started, no connection takes another request, idle ones
// (waiting for a request head) are closed, requests under way are answered,
// and wait() returns when the last connection has ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

namespace pelmora::http {

class Drain {
 public:
  // What a connection offers the drain.
  class Member {
   public:
    virtual ~Member() = default;
    // Closes the connection if it is waiting for a request; safe from any thread.
    virtual void close_if_idle() = 0;
  };

  // A connection joins for its whole life and leaves with the id it got.
  std::uint64_t join(std::weak_ptr<Member> member);
  void leave(std::uint64_t id);
  std::size_t size() const;

  bool draining() const { return draining_.load(); }
  // Safe from any thread; idempotent.
  void start();
  // Returns once no connection is left.
  boost::asio::awaitable<void> wait();

 private:
  std::atomic<bool> draining_{false};
  mutable std::mutex mu_;
  std::unordered_map<std::uint64_t, std::weak_ptr<Member>> members_;
  std::uint64_t next_id_ = 1;
};

}  // namespace pelmora::http

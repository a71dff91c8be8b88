// Drain: the open connections of one HTTP server, so that it can stop
// gracefully. Once started, no connection takes another request, idle ones
// (waiting for a request head) are closed, requests under way are answered,
// and wait() returns when the last connection has ended. It lives on the
// connections' one executor.
#pragma once

#include <unordered_set>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace pelmora::http {

class Drain {
 public:
  // What a connection offers the drain.
  class Member {
   public:
    virtual ~Member() = default;
    // Closes the connection if it is waiting for a request.
    virtual void close_if_idle() = 0;
  };

  // A connection is a member for its whole life.
  void join(Member* member) { members_.insert(member); }
  void leave(Member* member);

  bool draining() const { return draining_; }
  // Idempotent.
  void start();
  // Returns once no connection is left; one wait at a time.
  boost::asio::awaitable<void> wait();

 private:
  bool draining_ = false;
  std::unordered_set<Member*> members_;
  // The wait() under way, woken when the last member leaves.
  boost::asio::steady_timer* waiter_ = nullptr;
};

}  // namespace pelmora::http

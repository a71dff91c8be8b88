// An asynchronous mutex for coroutines on any threads: lock() suspends the
// caller until it owns the mutex and yields an RAII guard. Waiters get the
// mutex in the order they asked for it (ownership is handed over on unlock,
// so a newcomer cannot overtake them). A lock() that is cancelled while
// waiting takes nothing.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace pelmora::bus {

namespace detail {
struct MutexState;
}

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : s_(std::move(o.s_)) {}
    Guard& operator=(Guard&& o) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    // Releases early; the guard then owns nothing.
    void unlock();

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<detail::MutexState> s) : s_(std::move(s)) {}
    std::shared_ptr<detail::MutexState> s_;
  };

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  ~AsyncMutex();

  boost::asio::awaitable<Guard> lock();
  // The guard when the mutex is free and nobody waits; none otherwise.
  std::optional<Guard> try_lock();

 private:
  std::shared_ptr<detail::MutexState> s_;
};

}  // namespace pelmora::bus

// Runs coroutines on a real io_context with several threads and rethrows
// the first exception any of them ended with.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pelmora::testing_util {

class AsyncRunner {
 public:
  // Spawns `coro` on its own strand of the shared context.
  template <class F>
  void spawn(F coro) {
    boost::asio::co_spawn(boost::asio::make_strand(ctx_), std::move(coro), [this](std::exception_ptr e) {
      if (!e) return;
      std::lock_guard lock(mu_);
      if (!error_) error_ = e;
    });
  }

  // Runs until every spawned coroutine has finished, on `threads` threads.
  void run(int threads = 4) {
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i) pool.emplace_back([this] { ctx_.run(); });
    ctx_.run();
    for (auto& t : pool) t.join();
    if (error_) std::rethrow_exception(error_);
  }

  boost::asio::io_context& context() { return ctx_; }

 private:
  boost::asio::io_context ctx_;
  std::mutex mu_;
  std::exception_ptr error_;
};

inline boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

}  // namespace pelmora::testing_util

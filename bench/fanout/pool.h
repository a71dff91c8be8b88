// The benchmark's client threads: a few single-threaded io_contexts, each run
// by its own thread; client i lives on context i % threads, so a client's
// state is only ever touched by one thread.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "fanout/record.h"

namespace fanout {

class ClientPool {
 public:
  explicit ClientPool(size_t threads) {
    for (size_t i = 0; i < threads; ++i) {
      contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
      guards_.emplace_back(contexts_.back()->get_executor());
    }
    for (auto& c : contexts_) threads_.emplace_back([ctx = c.get()] { ctx->run(); });
  }
  ~ClientPool() { join(); }

  // Starts client i; `start()` gives its coroutine.
  template <class Start>
  void spawn(size_t i, Start start) {
    boost::asio::co_spawn(*contexts_[i % contexts_.size()], std::move(start), boost::asio::detached);
  }

  // Closes every client's socket on its own thread; their coroutines end.
  void close_all(std::vector<std::unique_ptr<ClientRecord>>& records) {
    for (size_t i = 0; i < records.size(); ++i) {
      ClientRecord* r = records[i].get();
      boost::asio::post(*contexts_[i % contexts_.size()], [r] {
        if (r->shutdown) r->shutdown();
      });
    }
  }

  // Lets the threads run out of work and joins them.
  void join() {
    guards_.clear();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

}  // namespace fanout

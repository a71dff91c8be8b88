// The admin service's blocking pools: file, archive, commit and rollback
// work on one, bcrypt on a second, smaller one so hashing stays bounded.
// run_blocking hands a job to a pool and resumes the awaiting coroutine on
// its own executor; a job that throws comes back as its join failure.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pelmora::admin {

struct BlockingPools {
  BlockingPools(std::size_t blocking_threads, std::size_t hashing_threads)
      : blocking(blocking_threads), hashing(hashing_threads) {}
  boost::asio::thread_pool blocking;
  boost::asio::thread_pool hashing;
};

// Text of a join failure ("task panicked: ..." style).
std::string join_failure_text(const std::exception_ptr& failure);

// Not a coroutine itself (the job is moved into the spawned frame), so no
// temporary ever binds to a coroutine parameter here. Awaiting it gives
// (failure, value): the failure is set when the job threw. The job's
// result type must be default constructible.
template <class F>
auto run_blocking(boost::asio::thread_pool& pool, F job) {
  using T = std::invoke_result_t<F&>;
  return boost::asio::co_spawn(
      pool.get_executor(), [fn = std::move(job)]() mutable -> boost::asio::awaitable<T> { co_return fn(); },
      boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace pelmora::admin

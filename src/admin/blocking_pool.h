// The admin service's blocking pools: file, archive, fsync, commit and
// rollback work and the restart command on one, bcrypt on a second, smaller
// one, so that hashing stays bounded and never holds up the file work.
// run_blocking and on_pool hand a job to a pool and resume the awaiting
// coroutine on its own executor.
#pragma once

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pelmora::admin {

struct BlockingPools {
  BlockingPools(std::size_t blocking_threads, std::size_t hashing_threads)
      : blocking(blocking_threads), hashing(hashing_threads), admin_config_writes(hashing.get_executor()) {}
  boost::asio::thread_pool blocking;
  boost::asio::thread_pool hashing;
  // Rewrites of the admin configuration file, one after the other.
  boost::asio::strand<boost::asio::thread_pool::executor_type> admin_config_writes;
};

// Text of a join failure ("task panicked: ..." style).
std::string join_failure_text(const std::exception_ptr& failure);

// Not coroutines themselves (the job is moved into the spawned frame), so no
// temporary ever binds to a coroutine parameter here. `on` is a pool or an
// executor of one.
template <class On, class F, class Token>
auto spawn_job(On& on, F job, Token token) {
  using T = std::invoke_result_t<F&>;
  return boost::asio::co_spawn(
      on, [fn = std::move(job)]() mutable -> boost::asio::awaitable<T> { co_return fn(); }, token);
}

// Awaiting run_blocking gives (failure, value): the failure is set when the
// job threw. The job's result type must be default constructible.
template <class On, class F>
auto run_blocking(On& on, F job) {
  return spawn_job(on, std::move(job), boost::asio::as_tuple(boost::asio::use_awaitable));
}

// Awaiting on_pool gives the value; a job that throws throws here. A job
// written in the co_await expression captures by reference only (the
// awaiting frame outlives it): g++ 12 destroys some temporaries of such an
// expression twice.
template <class On, class F>
auto on_pool(On& on, F job) {
  return spawn_job(on, std::move(job), boost::asio::use_awaitable);
}

}  // namespace pelmora::admin

// IoRunners: the threads that run the gateway's io_context. One runs it all
// the time; the others join only while work is being spread over the cores
// (a fan-out too wide for one thread) and leave once none has come for a
// while. While one thread keeps up, no event wakes a second thread: here a
// thread's wake-up and switch cost more than most of the work it would take
// over.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace pelmora::runtime::server {

class IoRunners {
 public:
  // How long the other threads stay after the last call for them.
  static constexpr std::chrono::milliseconds kLinger{100};

  // `threads` in all, the calling thread of run() included (at least 1).
  IoRunners(boost::asio::io_context& ioc, unsigned threads);
  ~IoRunners();
  IoRunners(const IoRunners&) = delete;
  IoRunners& operator=(const IoRunners&) = delete;

  // Brings the other threads in; from any thread, cheap while they are in.
  void call();
  // Runs the io_context on the calling thread until it stops, then lets the
  // other threads go and waits for them.
  void run();

 private:
  using Clock = std::chrono::steady_clock;

  void help();
  // Lets the other threads go and waits for them.
  void release_helpers();

  boost::asio::io_context& ioc_;
  std::vector<std::thread> helpers_;
  std::mutex mu_;
  std::condition_variable wanted_cv_;
  std::atomic<Clock::rep> wanted_until_{0};  // the helpers stay in until then
  std::atomic<unsigned> waiting_{0};         // helpers out of the io_context
  bool stopping_ = false;                    // guarded by mu_
};

}  // namespace pelmora::runtime::server

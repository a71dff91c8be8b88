// ChildProcess: one started program and the only owner that reaps it.
// Started with fork and execve: standard input from /dev/null, standard
// output shared, standard error shared or into a pipe, no descriptor above 2 inherited, default signal
// mask and SIGPIPE action, and SIGKILL as its parent-death signal (the
// signal follows the spawning *thread*, so spawn from a thread that lives
// as long as the child). Destroying a running child kills and reaps it.
// After the spawn, one executor at a time uses it: nothing is locked.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"

namespace pelmora::mqtt_broker {

struct SpawnSpec {
  std::string program;             // path given to execve
  std::vector<std::string> argv;   // argv[0] included
  std::vector<std::string> env;    // "NAME=value" entries
  bool pipe_stderr = false;        // standard error into a pipe (release_stderr)
};

// The current environment with `overrides` ("NAME=value") replacing or
// adding entries.
std::vector<std::string> environment_with(const std::vector<std::string>& overrides);

class ChildProcess {
 public:
  // Forks and executes in the calling thread. An exec failure is reported
  // here as an error (the child ends with _exit).
  static Result<ChildProcess> spawn(const SpawnSpec& launch);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess();

  // The read end of the standard-error pipe, handed over to the caller;
  // -1 when there is none (or it was taken already).
  int release_stderr();

  // Without waiting: the wait status once exited (reaped on first sight),
  // nothing while running.
  Result<std::optional<int>> try_wait();

  // SIGKILL, unless the child was already reaped (then nothing happens).
  Status kill();

  // Resolves when the child has exited, with its wait status. Uses a pidfd
  // where the kernel has one, else polls. Cancellation propagates.
  boost::asio::awaitable<Result<int>> async_wait();

  // async_wait bounded by `limit`: nothing when the limit passed first.
  boost::asio::awaitable<Result<std::optional<int>>> async_wait_for(std::chrono::milliseconds limit);

 private:
  ChildProcess() = default;

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stderr_fd_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace pelmora::mqtt_broker

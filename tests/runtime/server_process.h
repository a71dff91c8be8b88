// Runs the real pelmora-server binary as a child with a chosen argv,
// environment and working directory, collecting stdout and stderr.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "testing/spawn.h"

namespace pelmora::testing {

inline std::string server_binary() { return std::string(PELMORA_BINARY_DIR) + "/bin/pelmora-server"; }

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
  bool timed_out = false;
};

// Starts the server; `on_output` sees the stdout collected so far and may
// return true to have `sig` sent once, `signal_delay` later. Gives up
// after `limit`, killing the child.
inline ProcessResult run_server(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                const std::string& cwd,
                                std::function<bool(const std::string&)> on_output = nullptr,
                                std::chrono::milliseconds signal_delay = std::chrono::milliseconds(0), int sig = SIGTERM,
                                std::chrono::seconds limit = std::chrono::seconds(30)) {
  ProcessResult res;
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return res;
  std::vector<std::string> argv = {server_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env_s = env;
  // Keep the sanitizer settings of the test run.
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(keep)) env_s.push_back(std::string(keep) + "=" + v);
  pid_t pid = spawn_child(argv, env_s, cwd, out_pipe[1], err_pipe[1]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (pid < 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return res;
  }

  auto deadline = std::chrono::steady_clock::now() + limit;
  bool signalled = false;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      res.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
        continue;
      }
      (i == 0 ? res.out : res.err).append(buf, static_cast<size_t>(n));
      if (i == 0 && on_output && !signalled && on_output(res.out)) {
        if (signal_delay.count() > 0) ::usleep(static_cast<useconds_t>(signal_delay.count() * 1000));
        ::kill(pid, sig);
        signalled = true;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int wst = 0;
  ::waitpid(pid, &wst, 0);
  res.status = WIFEXITED(wst) ? WEXITSTATUS(wst) : 128 + WTERMSIG(wst);
  return res;
}

}  // namespace pelmora::testing

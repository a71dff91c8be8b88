// Starting a child process the way tests and benchmarks run servers:
// standard input from /dev/null, standard output and error to the given
// descriptors, a working directory, an empty signal mask with SIGTERM, SIGINT
// and SIGPIPE at their defaults, and an explicit argv and environment.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

namespace pelmora::testing {

// The child's pid, or -1 when it could not be started. argv[0] is the program.
inline pid_t spawn_child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& cwd, int out_fd, int err_fd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv_s = argv, env_s = env;
  std::vector<char*> av, ev;
  for (auto& a : argv_s) av.push_back(a.data());
  av.push_back(nullptr);
  for (auto& e : env_s) ev.push_back(e.data());
  ev.push_back(nullptr);
  pid_t pid = -1;
  if (argv_s.empty() || posix_spawn(&pid, av[0], &fa, &attr, av.data(), ev.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return pid;
}

// Whether posix_spawn itself fails for a program that cannot be executed
// (ENOENT), as it does on Linux. Under qemu-user it cannot tell: the spawn
// succeeds and the child exits with status 127. Tests of a missing program
// expect the native answer wherever the platform gives it.
inline bool spawn_reports_exec_failure() {
  static const bool reports = [] {
    char program[] = "/nonexistent/pelmora-spawn-probe";
    char* argv[] = {program, nullptr};
    char* envp[] = {nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, program, nullptr, nullptr, argv, envp) != 0) return true;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return false;
  }();
  return reports;
}

}  // namespace pelmora::testing

// A server process run by the fan-out benchmark: started with an explicit
// argv and environment, output to a log file, its CPU time read from /proc.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace fanout {

class Child {
 public:
  // Starts `argv[0]` with `env` in `cwd`, stdout and stderr to `log_path`.
  // Check running() for success.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& cwd,
        const std::string& log_path);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // SIGTERM, then SIGKILL after `grace`.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000));

  // CPU seconds of the whole process so far: the sum of its threads' run
  // time in nanoseconds (schedstat), else user plus system clock ticks.
  double cpu_seconds() const;
  // Resident memory in KiB (VmRSS), 0 when unknown.
  long rss_kib() const;
  // Open file descriptors, -1 when unknown.
  long open_fds() const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Waits until 127.0.0.1:port accepts or the child ends; false on time-out.
bool wait_for_port(Child& child, uint16_t port, std::chrono::milliseconds limit);

// The tail of a log file (for failure reports).
std::string tail_of(const std::string& path, size_t bytes = 2000);

}  // namespace fanout

/*
 * Implements Child, a handle on one spawned server process, with helpers around it. The
 * constructor opens the log and passes it to spawn_child as both stdout and stderr. running()
 * reaps the process with a non-blocking waitpid and remembers that, so stop() and the destructor
 * do not wait on a pid already reaped. The measurements read /proc for the stored pid and mean
 * something only while the process is alive. wait_for_port polls both the port and the child, and
 * tail_of gives the end of the log for failure reports.
 */
#include "fanout/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/net.h"
#include "testing/spawn.h"

namespace fanout {

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& cwd,
             const std::string& log_path) {
  int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // If the log cannot be opened, pid_ stays -1 and running() reports false.
  if (log < 0) return;
  pid_ = pelmora::testing::spawn_child(argv, env, cwd, log, log);
  ::close(log);
}

Child::~Child() { stop(); }

bool Child::running() {
  // pid_ <= 0 covers a spawn that failed as well as the default value.
  if (pid_ <= 0 || reaped_) return false;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) == pid_) {
    reaped_ = true;
    return false;
  }
  return true;
}

void Child::stop(std::chrono::milliseconds grace) {
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  auto end = std::chrono::steady_clock::now() + grace;
  // The process is polled every 10 ms until it exits or the grace period runs out.
  while (std::chrono::steady_clock::now() < end) {
    if (!running()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  int st = 0;
  ::waitpid(pid_, &st, 0);
  reaped_ = true;
}

namespace {

// Sum of the first schedstat field (ns on a CPU) over the process's threads.
double schedstat_seconds(pid_t pid) {
  std::error_code ec;
  // /proc/<pid>/task has one entry per thread.
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec);
  if (ec) return -1;
  unsigned long long ns = 0;
  bool any = false;
  for (const auto& task : it) {
    std::ifstream f(task.path() / "schedstat");
    unsigned long long run = 0;
    if (f >> run) {
      ns += run;
      any = true;
    }
  }
  // -1 when nothing could be read, so cpu_seconds falls back to /proc/<pid>/stat.
  return any ? static_cast<double>(ns) / 1e9 : -1;
}

}  // namespace

long Child::rss_kib() const {
  std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    // substr(6) drops "VmRSS:", and stol skips the blanks and stops at " kB".
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

long Child::open_fds() const {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", ec);
  if (ec) return -1;
  long n = 0;
  // increment(ec) is used instead of ++ so that an error gives -1 rather than an exception.
  for (auto e = std::filesystem::begin(it); e != std::filesystem::end(it); e.increment(ec)) {
    if (ec) return -1;
    ++n;
  }
  return n;
}

double Child::cpu_seconds() const {
  if (double s = schedstat_seconds(pid_); s >= 0) return s;
  std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return 0;
  // Fields after the command name, which may hold blanks: state is field 3,
  // utime 14 and stime 15.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 1));
  std::string tok;
  unsigned long long utime = 0, stime = 0;
  // The first token after ')' is field 3, the state.
  for (int field = 3; rest >> tok; ++field) {
    if (field == 14) utime = std::stoull(tok);
    if (field == 15) {
      stime = std::stoull(tok);
      break;
    }
  }
  // Ticks are divided by the clock rate from sysconf: 250 ticks at 100 per second give 2.5 s.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

bool wait_for_port(Child& child, uint16_t port, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // The child is checked first, so a server that has exited ends the wait at once.
    if (!child.running()) return false;
    if (pelmora::testing::port_open(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string tail_of(const std::string& path, size_t bytes) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string s = ss.str();
  // A 5000-byte log with the default of 2000 gives its last 2000 bytes.
  return s.size() > bytes ? s.substr(s.size() - bytes) : s;
}

}  // namespace fanout

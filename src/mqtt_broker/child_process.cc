/*
 * Starts a program with fork and execve and tracks it until it is reaped. spawn builds argv,
 * environment and descriptors before fork, so the child makes only async-signal-safe calls, and
 * learns whether execve succeeded through a close-on-exec pipe. The returned ChildProcess owns the
 * pid and reaps it once, through try_wait, async_wait or its destructor, keeping the wait status
 * in status_. async_wait sleeps on a pidfd when the kernel gives one and polls every 20 ms
 * otherwise; async_wait_for races it against a timer.
 */
#include "mqtt_broker/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <sys/pidfd.h>
}

#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

extern char** environ;

namespace pelmora::mqtt_broker {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// The part before the first '=', so "PATH=/bin" gives "PATH"; an entry without '=' is its own
// name.
std::string_view env_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Closes every descriptor from 3 up except `keep`; async-signal-safe.
void close_inherited(int keep, int max_fd) {
  // Stays false when close_range is unknown at build time or fails at run time, and then the loop
  // below closes descriptors one by one up to max_fd.
  bool done = false;
#ifdef SYS_close_range
  // Closes 3 to keep-1 first; with keep at 3 that range is empty, so only the range above keep is
  // closed.
  if (keep > 3) {
    done = ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u) == 0;
  } else {
    done = true;
  }
  done = done && ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u) == 0;
#endif
  if (!done) {
    for (int fd = 3; fd < max_fd; ++fd) {
      if (fd != keep) ::close(fd);
    }
  }
}

// Sends errno to the parent over the exec status pipe and ends the child with 127 without running
// exit handlers.
void write_errno_and_exit(int fd, int err) {
  ssize_t ignored = ::write(fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

}  // namespace

// Keeps each inherited entry whose name no override has, then appends the overrides: inherited
// PATH=/bin and HOME=/root with override HOME=/x give PATH=/bin, HOME=/x.
std::vector<std::string> environment_with(const std::vector<std::string>& overrides) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = env_name(entry);
    bool skip = false;
    for (const auto& o : overrides) skip = skip || env_name(o) == name;
    if (!skip) out.emplace_back(entry);
  }
  for (const auto& o : overrides) out.push_back(o);
  return out;
}

Result<ChildProcess> ChildProcess::spawn(const SpawnSpec& launch) {
  // Everything the child needs is prepared before fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<char*> argv;
  for (const auto& a : launch.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : launch.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devnull < 0) return Error::from_errno(errno).context("open /dev/null");
  int errpipe[2];
  // Close-on-exec on both ends: a successful execve closes the child's write end, so the parent
  // reads end-of-file, while a failure writes the child's errno into it.
  if (::pipe2(errpipe, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(devnull);
    return Error::from_errno(err).context("create exec status pipe");
  }
  int errout[2] = {-1, -1};
  if (launch.pipe_stderr && ::pipe2(errout, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(devnull);
    ::close(errpipe[0]);
    ::close(errpipe[1]);
    return Error::from_errno(err).context("create standard error pipe");
  }
  auto close_errout = [&errout] {
    for (int& fd : errout) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  };
  struct rlimit rl {};
  // Bound for the fallback close loop: the soft descriptor limit when it is finite and under
  // 65536, else 65536.
  int max_fd = (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < 65536)
                   ? static_cast<int>(rl.rlim_cur)
                   : 65536;
  // Taken before fork so the child can tell whether it was reparented before prctl armed the
  // parent-death signal.
  const pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(devnull);
    ::close(errpipe[0]);
    ::close(errpipe[1]);
    close_errout();
    return Error::from_errno(err).context("fork");
  }
  if (pid == 0) {
    int wfd = errpipe[1];
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) write_errno_and_exit(wfd, errno);
    // The parent may have died before prctl took effect.
    if (::getppid() != parent) ::_exit(127);
    if (::dup2(devnull, 0) < 0) write_errno_and_exit(wfd, errno);
    if (errout[1] >= 0 && ::dup2(errout[1], 2) < 0) write_errno_and_exit(wfd, errno);
    // Keeps only the exec status pipe open above descriptor 2; execve closes it through its
    // close-on-exec flag.
    close_inherited(wfd, max_fd);
    // The child inherits the forking thread's signal mask and must start with none blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(SIGPIPE, &dfl, nullptr);
    ::execve(launch.program.c_str(), argv.data(), envp.data());
    write_errno_and_exit(wfd, errno);
  }

  ::close(devnull);
  ::close(errpipe[1]);
  // The parent's copies of the write ends must close, or the read below would never see
  // end-of-file after a successful execve.
  if (errout[1] >= 0) ::close(errout[1]);
  errout[1] = -1;
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(errpipe[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(errpipe[0]);

  ChildProcess child;
  child.pid_ = pid;
  // A full errno means execve failed and the child has called _exit(127), so it is reaped here and
  // never leaves spawn unreaped.
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    child.reaped_ = true;
    close_errout();
    return Error::from_errno(child_errno).context("execute " + launch.program);
  }
  child.stderr_fd_ = errout[0];
  child.pidfd_ = pidfd_open(pid, 0);  // -1 on kernels without pidfd: polled instead
  if (child.pidfd_ >= 0) ::fcntl(child.pidfd_, F_SETFD, FD_CLOEXEC);
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), pidfd_(other.pidfd_), stderr_fd_(other.stderr_fd_), reaped_(other.reaped_),
      status_(other.status_) {
  other.pid_ = -1;
  other.pidfd_ = -1;
  other.stderr_fd_ = -1;
  // Marks the source reaped so its destructor neither kills nor waits.
  other.reaped_ = true;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  if (pidfd_ >= 0) ::close(pidfd_);
  if (stderr_fd_ >= 0) ::close(stderr_fd_);
}

int ChildProcess::release_stderr() {
  int fd = stderr_fd_;
  stderr_fd_ = -1;
  return fd;
}

Result<std::optional<int>> ChildProcess::try_wait() {
  // Once reaped, the pid is no longer ours to wait on, so every later call returns the kept
  // status.
  if (reaped_) return std::optional<int>(status_);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Error::from_errno(errno);
  if (r == 0) return std::optional<int>();
  reaped_ = true;
  status_ = status;
  return std::optional<int>(status);
}

Status ChildProcess::kill() {
  if (reaped_) return Status::success();
  // Unreaped, so the pid cannot have been reused.
  if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH) return Error::from_errno(errno);
  return Status::success();
}

asio::awaitable<Result<int>> ChildProcess::async_wait() {
  auto ex = co_await asio::this_coro::executor;
  std::optional<asio::posix::stream_descriptor> desc;
  if (pidfd_ >= 0) {
    // A duplicate, so the descriptor object may close it.
    int fd = ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 0);
    if (fd >= 0) desc.emplace(ex, fd);
  }
  asio::steady_timer timer(ex);
  while (true) {
    auto polled = try_wait();
    if (!polled.ok()) co_return std::move(polled).error();
    if (polled.value().has_value()) co_return *polled.value();
    if (desc) {
      // A pidfd becomes readable once the child exits; the next loop turn then reaps it through
      // try_wait.
      auto [ec] = co_await desc->async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
      // Rethrowing the abort lets a cancellation end the awaiting coroutine instead of looping.
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      if (ec) desc.reset();  // fall back to polling
    } else {
      timer.expires_after(20ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
}

namespace {

asio::awaitable<Result<std::optional<int>>> wait_bounded(ChildProcess& child, std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // The || operator yields whichever wait finishes first and cancels the other; index 1 is the
  // timer.
  auto first = co_await (child.async_wait() || timer.async_wait(asio::use_awaitable));
  if (first.index() == 1) co_return std::optional<int>();
  auto& r = std::get<0>(first);
  if (!r.ok()) co_return std::move(r).error();
  co_return std::optional<int>(r.value());
}

}  // namespace

// The two waits on a strand, so that their completions never race whatever
// threads run the caller's executor.
asio::awaitable<Result<std::optional<int>>> ChildProcess::async_wait_for(std::chrono::milliseconds limit) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, wait_bounded(*this, limit), asio::use_awaitable);
}

}  // namespace pelmora::mqtt_broker

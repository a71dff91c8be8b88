// System-call filters for tests: to see how a program behaves where the
// kernel or the file system refuses a call (no directory exchange, no hard
// links), and to stop a program right before one of its file-system calls,
// the N-th, to see what it leaves when killed there. Linux seccomp filters;
// where they cannot be installed (an emulator, an old kernel) the callers
// skip.
#pragma once

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pelmora::testing {

#if defined(__x86_64__)
inline constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
inline constexpr uint32_t kAuditArch = AUDIT_ARCH_ARM;
#else
inline constexpr uint32_t kAuditArch = 0;
#endif

// The exit status of a filtered child whose filter could not be installed.
inline constexpr int kFilterUnsupported = 111;

struct SyscallRule {
  long nr;
  uint32_t action;  // SECCOMP_RET_*
  // When arg >= 0 the rule holds only while (low 32 bits of args[arg] & mask) != 0.
  int arg = -1;
  uint32_t mask = 0;
};

inline uint32_t fail_with(int err) { return SECCOMP_RET_ERRNO | (static_cast<uint32_t>(err) & SECCOMP_RET_DATA); }

inline std::vector<sock_filter> build_filter(const std::vector<SyscallRule>& rules) {
  std::vector<sock_filter> f;
  f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
  f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0));
  f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  for (const SyscallRule& r : rules) {
    f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    if (r.arg < 0) {
      f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(r.nr), 0, 1));
    } else {
      f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(r.nr), 0, 3));
      f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                           static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * r.arg)));  // low word
      f.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, r.mask, 0, 1));
    }
    f.push_back(BPF_STMT(BPF_RET | BPF_K, r.action));
  }
  f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return f;
}

// Installs the filter on the calling thread (inherited by its later threads,
// children and programs). The listener descriptor when `listener`, else 0;
// -1 when refused.
inline int install_filter(const std::vector<SyscallRule>& rules, bool listener) {
  if (kAuditArch == 0) return -1;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  std::vector<sock_filter> code = build_filter(rules);
  sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
  long rc = ::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, listener ? SECCOMP_FILTER_FLAG_NEW_LISTENER : 0, &prog);
  return rc < 0 ? -1 : static_cast<int>(rc);
}

// The calls that change what is on disk, each with `action`: creating
// (open with O_CREAT), making directories, renaming, linking, unlinking,
// and syncing.
inline std::vector<SyscallRule> file_system_calls(uint32_t action) {
  std::vector<SyscallRule> r;
  r.push_back({__NR_openat, action, 2, O_CREAT});
#ifdef __NR_open
  r.push_back({__NR_open, action, 1, O_CREAT});
#endif
#ifdef __NR_creat
  r.push_back({__NR_creat, action});
#endif
  for (long nr : {static_cast<long>(__NR_mkdirat), static_cast<long>(__NR_renameat2), static_cast<long>(__NR_linkat),
                  static_cast<long>(__NR_unlinkat), static_cast<long>(__NR_fsync), static_cast<long>(__NR_fdatasync)}) {
    r.push_back({nr, action});
  }
#ifdef __NR_renameat
  r.push_back({__NR_renameat, action});
#endif
#ifdef __NR_mkdir
  for (long nr : {__NR_mkdir, __NR_rename, __NR_link, __NR_unlink, __NR_rmdir}) r.push_back({nr, action});
#endif
  return r;
}

// Runs fn in a forked child under the rules; fn's result as the child's
// exit status, or kFilterUnsupported.
inline int run_filtered(const std::vector<SyscallRule>& rules, const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (install_filter(rules, false) < 0) ::_exit(kFilterUnsupported);
    ::_exit(fn());
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A program started under a filter whose file-system calls wait for this
// watcher, which lets them through in order, counts those of the program
// itself (not of its children) once armed, and kills the program right
// before the call it was told to stop at. Optionally it refuses every
// directory exchange with EINVAL, as a file system without it would.
class WatchedProcess {
 public:
  struct Options {
    std::vector<std::string> argv;  // argv[0] is the program
    std::vector<std::string> env;
    std::string cwd;
    std::string out_path;  // standard output and error, appended
    bool refuse_exchange = false;
  };

  explicit WatchedProcess(const Options& o) : refuse_exchange_(o.refuse_exchange) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
    std::vector<std::string> argv = o.argv, env = o.env;
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : env) ev.push_back(e.data());
    ev.push_back(nullptr);
    std::vector<SyscallRule> rules = file_system_calls(SECCOMP_RET_USER_NOTIF);
    std::vector<sock_filter> code = build_filter(rules);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(sv[0]);
      int in = ::open("/dev/null", O_RDONLY);
      int out = ::open(o.out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(127);
      if (::chdir(o.cwd.c_str()) != 0) ::_exit(127);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::signal(SIGPIPE, SIG_DFL);
      int fd = -1;
      if (kAuditArch != 0 && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0) {
        sock_fprog prog{static_cast<unsigned short>(code.size()), code.data()};
        fd = static_cast<int>(::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog));
      }
      send_fd(sv[1], fd);
      if (fd < 0) ::_exit(kFilterUnsupported);
      ::close(fd);
      ::execve(av[0], av.data(), ev.data());
      ::_exit(127);
    }
    ::close(sv[1]);
    if (pid_ > 0) listener_ = receive_fd(sv[0]);
    ::close(sv[0]);
    if (listener_ >= 0) thread_ = std::thread([this] { run(); });
  }

  ~WatchedProcess() {
    kill();
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  WatchedProcess(const WatchedProcess&) = delete;
  WatchedProcess& operator=(const WatchedProcess&) = delete;

  // False when the filter could not be installed (nothing runs then).
  bool watched() const { return listener_ >= 0; }
  pid_t pid() const { return pid_; }

  // Counts the program's calls from now on; when `stop_before` is given,
  // the call with that number (from 1) is not let through: the program is
  // killed first.
  void arm(std::optional<int> stop_before) {
    std::lock_guard lock(mu_);
    armed_ = true;
    count_ = 0;
    stopped_ = false;
    stop_before_ = stop_before;
    trace_.clear();
  }
  int count() const {
    std::lock_guard lock(mu_);
    return count_;
  }
  // Whether the watcher killed the program at the call it was told to stop at.
  bool stopped() const {
    std::lock_guard lock(mu_);
    return stopped_;
  }
  // The calls counted since arm(), as "name path [-> path]", in order; the
  // one the program was killed before comes last.
  std::vector<std::string> trace() const {
    std::lock_guard lock(mu_);
    return trace_;
  }

  // Kills the program now (if it still runs) and reaps it.
  void kill() {
    if (pid_ <= 0 || reaped_) return;
    ::kill(pid_, SIGKILL);
    wait_exit();
  }
  // Waits for the program to end; its status as a shell shows it (128 + signal).
  int wait_exit() {
    if (pid_ <= 0) return -1;
    if (!reaped_) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      reaped_ = true;
    }
    return status_;
  }
  // Whether the program ended by itself (or by the watcher), without reaping
  // it.
  bool ended() {
    if (pid_ <= 0 || reaped_) return true;
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
  }

 private:
  static void send_fd(int sock, int fd) {
    char byte = fd >= 0 ? 1 : 0;
    iovec iov{&byte, 1};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char buf[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
      msg.msg_control = buf;
      msg.msg_controllen = sizeof buf;
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
    }
    (void)::sendmsg(sock, &msg, 0);
  }
  static int receive_fd(int sock) {
    char byte = 0;
    iovec iov{&byte, 1};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char buf[CMSG_SPACE(sizeof(int))] = {};
    msg.msg_control = buf;
    msg.msg_controllen = sizeof buf;
    if (::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC) <= 0 || byte != 1) return -1;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    if (!c || c->cmsg_type != SCM_RIGHTS) return -1;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
    return fd;
  }

  // The thread group of a task, from /proc.
  static pid_t tgid_of(pid_t tid) {
    std::ifstream in("/proc/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("Tgid:", 0) == 0) return static_cast<pid_t>(std::stol(line.substr(5)));
    }
    return -1;
  }

  static std::string read_string(pid_t tid, uint64_t addr) {
    if (addr == 0) return "";
    int fd = ::open(("/proc/" + std::to_string(tid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "?";
    std::string out;
    char buf[256];
    while (out.size() < 4096) {
      ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(addr + out.size()));
      if (n <= 0) break;
      const char* end = static_cast<const char*>(std::memchr(buf, 0, static_cast<size_t>(n)));
      out.append(buf, end ? static_cast<size_t>(end - buf) : static_cast<size_t>(n));
      if (end) break;
    }
    ::close(fd);
    return out;
  }

  static std::string fd_path(pid_t tid, uint64_t fd) {
    std::error_code ec;
    std::string link = "/proc/" + std::to_string(tid) + "/fd/" + std::to_string(fd);
    char buf[4096];
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "?";
  }

  static std::string describe(const seccomp_notif& req) {
    const pid_t t = static_cast<pid_t>(req.pid);
    const auto& a = req.data.args;
    auto at = [&](int dirfd_arg, int path_arg) {
      std::string p = read_string(t, a[path_arg]);
      if (!p.empty() && p[0] != '/' && static_cast<int>(a[dirfd_arg]) != AT_FDCWD) p = fd_path(t, a[dirfd_arg]) + "/" + p;
      return p;
    };
    switch (req.data.nr) {
      case __NR_openat: return "create " + at(0, 1);
      case __NR_mkdirat: return "mkdir " + at(0, 1);
      case __NR_unlinkat: return ((a[2] & AT_REMOVEDIR) ? "rmdir " : "unlink ") + at(0, 1);
      case __NR_linkat: return "link " + at(0, 1) + " -> " + at(2, 3);
      case __NR_renameat2:
        return std::string((a[4] & RENAME_EXCHANGE) ? "exchange " : "rename ") + at(0, 1) + " -> " + at(2, 3);
#ifdef __NR_renameat
      case __NR_renameat: return "rename " + at(0, 1) + " -> " + at(2, 3);
#endif
      case __NR_fsync:
      case __NR_fdatasync: return "sync " + fd_path(t, a[0]);
#ifdef __NR_mkdir
      case __NR_open: return "create " + read_string(t, a[0]);
      case __NR_creat: return "create " + read_string(t, a[0]);
      case __NR_mkdir: return "mkdir " + read_string(t, a[0]);
      case __NR_rmdir: return "rmdir " + read_string(t, a[0]);
      case __NR_unlink: return "unlink " + read_string(t, a[0]);
      case __NR_rename: return "rename " + read_string(t, a[0]) + " -> " + read_string(t, a[1]);
      case __NR_link: return "link " + read_string(t, a[0]) + " -> " + read_string(t, a[1]);
#endif
      default: return "call " + std::to_string(req.data.nr);
    }
  }

  void run() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      int n = ::poll(&p, 1, 20);
      if (n <= 0 || !(p.revents & POLLIN)) continue;
      seccomp_notif req;
      std::memset(&req, 0, sizeof req);
      if (::ioctl(listener_, SECCOMP_IOCTL_NOTIF_RECV, &req) != 0) continue;
      seccomp_notif_resp resp;
      std::memset(&resp, 0, sizeof resp);
      resp.id = req.id;
      resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      const bool ours = tgid_of(static_cast<pid_t>(req.pid)) == pid_;
      if (ours) {
        std::lock_guard lock(mu_);
        if (armed_) {
          ++count_;
          trace_.push_back(describe(req));
          if (stop_before_ && count_ == *stop_before_) {
            // Killed while the call waits here: it never runs.
            ::kill(pid_, SIGKILL);
            stopped_ = true;
            continue;
          }
        }
      }
      if (refuse_exchange_ && req.data.nr == __NR_renameat2 && (req.data.args[4] & RENAME_EXCHANGE)) {
        resp.flags = 0;
        resp.error = -EINVAL;
      }
      (void)::ioctl(listener_, SECCOMP_IOCTL_NOTIF_SEND, &resp);
    }
  }

  pid_t pid_ = -1;
  int listener_ = -1;
  bool refuse_exchange_ = false;
  bool reaped_ = false;
  int status_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  bool armed_ = false;
  int count_ = 0;
  std::optional<int> stop_before_;
  bool stopped_ = false;
  std::vector<std::string> trace_;
};

}  // namespace pelmora::testing

/*
 * Spawns the restart command with posix_spawnp and polls it with non-blocking waitpid until it
 * exits or the limit passes, then kills and reaps it. require_configured_restart checks the
 * configured command before an operation starts. run_restart_command does the blocking spawn and
 * wait, and run_configured_restart moves that onto the blocking pool.
 */
#include "admin/restart_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "admin/log_target.h"
#include "common/text.h"
#include "logging/log.h"

extern char** environ;

namespace pelmora::admin {

namespace {

// With the 30 s default limit the child is checked up to about 1500 times.
constexpr std::chrono::milliseconds kPollInterval{20};

bool blank(std::string_view s) {
  // Only valid UTF-8 can count as blank; an invalid string is treated as non-blank.
  return text::is_valid_utf8(s) ? text::trim_unicode(s).empty() : false;
}

std::string quoted_list(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out.push_back('"');
    // Control characters are escaped so each argument logs on one line, e.g. ["-c", "x\n"] becomes
    // a single quoted list.
    out += text::escape_control(args[i]);
    out.push_back('"');
  }
  return out + "]";
}

// The environment of the restart command: ours, without the secrets that
// may have been handed to pelmora-admin through it.
std::vector<char*> child_environment() {
  std::vector<char*> env;
  // The pointers into environ are reused without copying, so the list is valid only while the
  // environment is unchanged. The null terminator that posix_spawnp needs is appended last.
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("PELMORA_ADMIN_SECRET=") || entry.starts_with("PELMORA_MIVO_PASSWORD=")) continue;
    env.push_back(*e);
  }
  env.push_back(nullptr);
  return env;
}

Result<pid_t> spawn(const RestartCommand& cmd) {
  std::vector<std::string> storage;
  // storage owns the argument strings and argv points into them, so storage must outlive the
  // posix_spawnp call below.
  storage.push_back(cmd.program);
  for (const auto& a : cmd.args) storage.push_back(a);
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child reads stdin from /dev/null; stdout and stderr are inherited.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Listeners and staged files must not leak into the restarted service.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, dfl;
  sigemptyset(&empty);
  sigemptyset(&dfl);
  sigaddset(&dfl, SIGPIPE);
  sigaddset(&dfl, SIGINT);
  // The child starts with no signals blocked and with SIGPIPE and SIGINT at their default action,
  // whatever this process set for them.
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &dfl);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> env = child_environment();
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, cmd.program.c_str(), &fa, &attr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns its error number instead of setting errno, so rc is what gets converted.
  if (rc != 0) return Error::from_errno(rc);
  return pid;
}

std::string describe_wait_status(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* abbrev = sigabbrev_np(sig);
    std::string out = "signal: " + std::to_string(sig);
    // For example, a killed child reads "signal: 9 (SIGKILL)".
    if (abbrev) out += std::string(" (SIG") + abbrev + ")";
    return out;
  }
  return "unknown wait status " + std::to_string(status);
}

// waitpid without giving up on an interruption.
pid_t wait_for(pid_t pid, int& status, int options) {
  pid_t r;
  do {
    r = ::waitpid(pid, &status, options);
  } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace

std::variant<RestartCommand, AppError> require_configured_restart(const std::optional<RestartCommand>& cmd,
                                                                  std::string_view operation) {
  if (!cmd)
    return AppError::conflict(std::string(operation) +
                              " requires a configured restart command because runtime does not hot-reload it");
  if (blank(cmd->program)) return AppError::bad_request("restart program cannot be empty");
  return *cmd;
}

std::optional<AppError> run_restart_command(const RestartCommand& cmd, std::chrono::milliseconds limit) {
  // Checked again here for callers that reach this function without require_configured_restart.
  if (blank(cmd.program)) return AppError::bad_request("restart program cannot be empty");
  PLOG_INFO(kSystemTarget, "running restart command", logging::field("program", text::escape_control(cmd.program)),
            logging::field("args", quoted_list(cmd.args)));
  auto pid = spawn(cmd);
  if (!pid.ok()) return AppError::internal(std::move(pid).error().context("execute restart command " + cmd.program));

  // The child is polled rather than reaped by a SIGCHLD handler, so no other
  // child of this process is ever waited for here.
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    // With WNOHANG the call returns 0 while the child is still running.
    pid_t r = wait_for(*pid, status, WNOHANG);
    if (r < 0) return AppError::internal(Error::from_errno(errno));
    if (r == *pid) {
      // Only exit code 0 succeeds. A non-zero exit or death by a signal is a 500 that quotes the
      // wait status.
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
      return AppError::internal(Error("restart command exited with status " + describe_wait_status(status)));
    }
    // The deadline is checked after each wait, so a child that exits right at the limit still
    // counts as finished.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kPollInterval);
  }
  // A blocking wait follows the kill so that the child is reaped and no zombie remains.
  if (::kill(*pid, SIGKILL) != 0) return AppError::internal(Error::from_errno(errno));
  int status = 0;
  if (wait_for(*pid, status, 0) < 0) return AppError::internal(Error::from_errno(errno));
  // Whole seconds are truncated, so a 1500 ms limit reports "1s".
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  return AppError::internal(Error("restart command timed out after " + std::to_string(secs) + "s: " + cmd.program));
}

boost::asio::awaitable<std::optional<AppError>> run_configured_restart(BlockingPools& pools,
                                                                       std::optional<RestartCommand> cmd,
                                                                       std::chrono::milliseconds limit) {
  if (!cmd) co_return std::nullopt;
  // cmd is a by-value parameter kept in the coroutine frame, so the reference capture stays valid
  // across the await.
  co_return co_await on_pool(pools.blocking, [&] { return run_restart_command(*cmd, limit); });
}

}  // namespace pelmora::admin

/*
 * Starts the gateway's own executable as the embedded broker child and manages that child from the
 * gateway's side. spawn_embedded_mqtt_broker resolves the executable, names a unique ready file,
 * has the Launcher thread spawn the child, then polls until the child writes that file or exits;
 * the resulting EmbeddedMqttBrokerProcess owns the ChildProcess. The ready-file path also names
 * the child's private directory, so the gateway can remove that directory after killing the child,
 * in shutdown, in the destructor, or when startup fails. wait_exit resolves only on the child's
 * exit; shutdown kills it and waits a bounded time.
 */
#include "mqtt_broker/broker_process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/file_info.h"
#include "common/uuid.h"
#include "logging/log.h"
#include "logging/run_guard.h"
#include "mqtt_broker/broker_child.h"
#include "mqtt_broker/broker_options.h"
#include "mqtt_broker/child_process.h"
#include "mqtt_broker/exit_status.h"
#include "mqtt_broker/log_target.h"
#include "mqtt_broker/private_dir.h"

namespace pelmora::mqtt_broker {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Both are whole seconds, so render_limit shows them in messages as "5s" and "2s".
constexpr std::chrono::milliseconds kChildReadyLimit{5000};
constexpr std::chrono::milliseconds kChildStopLimit{2000};

// A thread that lives as long as the process and does every spawn: the
// child's parent-death signal follows the spawning thread, so a gateway
// killed outright takes its child with it, and no short-lived thread can
// end the child early. It runs an io_context of its own that never runs
// out of work; a spawn is a coroutine on it, awaited by the caller.
class Launcher {
 public:
  static Launcher& instance() {
    // A static Launcher object would be destroyed at process exit while its detached thread could
    // still be running ioc_; the leaked pointer avoids that, and the local static is built once
    // even with concurrent callers.
    static Launcher* launcher = new Launcher();  // never destroyed, see above
    return *launcher;
  }

  asio::awaitable<Result<ChildProcess>> spawn(SpawnSpec launch) {
    // spawn_here runs on the launcher thread; use_awaitable resumes the caller on its own executor
    // with the result.
    co_return co_await asio::co_spawn(ioc_, spawn_here(std::move(launch)), asio::use_awaitable);
  }

 private:
  static asio::awaitable<Result<ChildProcess>> spawn_here(SpawnSpec launch) { co_return ChildProcess::spawn(launch); }

  Launcher() {
    // Members are initialized before this body runs, so ioc_ and the work guard exist when the
    // thread starts; the guard keeps run from returning while idle.
    std::thread thread([this] { logging::run_guarded(ioc_, kLogTarget); });
    pthread_setname_np(thread.native_handle(), "pelmora-launch");
    thread.detach();
  }

  asio::io_context ioc_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
};

Result<std::string> current_executable() {
  std::vector<char> buf(4096);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return Error::from_errno(errno);
  // readlink does not terminate the string and truncates silently, so a result that fills the
  // buffer is treated as too long.
  if (static_cast<size_t>(n) >= buf.size()) return Error("executable path too long");
  return std::string(buf.data(), static_cast<size_t>(n));
}

// Exists / absent / error, for the ready file.
Result<bool> ready_file_exists(const std::string& path) {
  int err = 0;
  Result<file::FileInfo> st = file::stat_info(path, &err);
  if (st) return true;
  // Any other stat failure, such as a permission error, is reported rather than taken as absent.
  if (err == ENOENT) return false;
  return std::move(st).error();
}

asio::awaitable<Status> wait_for_child_ready(ChildProcess& child, const std::string& ready_path) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pause(ex);
  const auto deadline = Clock::now() + kChildReadyLimit;
  while (true) {
    auto pause_end = std::min(Clock::now() + 20ms, deadline);
    pause.expires_at(pause_end);
    co_await pause.async_wait(asio::use_awaitable);
    // The deadline is checked right after each pause of at most 20 ms, so once it passes no
    // further poll happens.
    if (Clock::now() >= deadline) {
      co_return Error("embedded mqtt broker child process did not report readiness within " + render_limit(kChildReadyLimit));
    }
    // The exit check comes first: a child that wrote its file and died is
    // not ready.
    auto polled = child.try_wait();
    if (!polled.ok()) co_return std::move(polled).error().context("poll embedded mqtt broker child process during startup");
    if (polled.value()) {
      co_return Error("embedded mqtt broker child process exited before readiness with " +
                      exit_status_text(*polled.value()));
    }
    auto exists = ready_file_exists(ready_path);
    if (!exists.ok()) co_return std::move(exists).error().context("read embedded mqtt broker readiness file");
    if (exists.value()) co_return Status::success();
  }
}

// A killed child cannot remove its private directory; once it is gone, the
// gateway does.
void remove_private_dir(const std::string& ready_path) {
  std::error_code ec;
  std::filesystem::remove_all(private_dir_for_ready_file(ready_path), ec);
}

}  // namespace

Result<std::string> broker_ready_file_path() {
  auto id = uuid::random_v4();
  if (!id.ok()) return std::move(id).error();
  return system_temp_dir() + "/pelmora-mqtt-broker-" + std::to_string(::getpid()) + "-" + id.value() + ".ready";
}

EmbeddedMqttBrokerProcess::EmbeddedMqttBrokerProcess(std::unique_ptr<ChildProcess> child, uint16_t ws_port,
                                                     std::string ready_path)
    : child_(std::move(child)), ws_port_(ws_port), ready_path_(std::move(ready_path)) {}

EmbeddedMqttBrokerProcess::EmbeddedMqttBrokerProcess(EmbeddedMqttBrokerProcess&&) noexcept = default;
EmbeddedMqttBrokerProcess& EmbeddedMqttBrokerProcess::operator=(EmbeddedMqttBrokerProcess&&) noexcept = default;
EmbeddedMqttBrokerProcess::~EmbeddedMqttBrokerProcess() {
  // A moved-from handle has no child and returns here, so only the handle that owns the child
  // removes the directory.
  if (!child_) return;
  child_.reset();  // kills and reaps a child still running
  remove_private_dir(ready_path_);
}

asio::awaitable<Error> EmbeddedMqttBrokerProcess::wait_exit() {
  if (!child_) co_return Error("embedded mqtt broker child process already stopped");
  auto r = co_await child_->async_wait();
  if (!r.ok()) co_return std::move(r).error().context("wait for embedded mqtt broker child process");
  co_return Error("embedded mqtt broker process on websocket port " + std::to_string(ws_port_) +
                  " exited unexpectedly with " + exit_status_text(r.value()));
}

// Begins by removing the ready file, normally already gone after startup; the unlink result is
// ignored, so a missing file is no error.
asio::awaitable<Status> EmbeddedMqttBrokerProcess::shutdown() {
  ::unlink(ready_path_.c_str());
  if (!child_) co_return Status::success();
  auto polled = child_->try_wait();
  if (!polled.ok()) co_return std::move(polled).error().context("poll embedded mqtt broker child process before shutdown");
  // polled.value() holds an exit status only when the child has already exited; then no kill is
  // needed.
  if (polled.value()) {
    PLOG_INFO(kLogTarget, "embedded mqtt broker process already stopped",
              logging::field("status", exit_status_text(*polled.value())), logging::field("ws_port", ws_port_));
    remove_private_dir(ready_path_);
    co_return Status::success();
  }
  PLOG_INFO(kLogTarget, "stopping embedded mqtt broker process", logging::field("ws_port", ws_port_));
  if (auto st = child_->kill(); !st) co_return std::move(st).error().context("kill embedded mqtt broker child process");
  auto waited = co_await child_->async_wait_for(kChildStopLimit);
  if (!waited.ok()) co_return std::move(waited).error().context("kill embedded mqtt broker child process");
  // Timed out: one more kill, and the private directory is left in place, as the child has not
  // been seen to exit.
  if (!waited.value()) {
    (void)child_->kill();
    co_return Error("embedded mqtt broker child process did not stop within " + render_limit(kChildStopLimit));
  }
  remove_private_dir(ready_path_);
  co_return Status::success();
}

asio::awaitable<Result<EmbeddedMqttBrokerProcess>> spawn_embedded_mqtt_broker(uint16_t port) {
  auto exe = current_executable();
  if (!exe.ok()) co_return std::move(exe).error().context("resolve current executable for embedded mqtt broker");
  auto ready_path = broker_ready_file_path();
  if (!ready_path.ok()) co_return std::move(ready_path).error().context("name embedded mqtt broker readiness file");

  SpawnSpec launch;
  // The running image itself, even if its file was replaced meanwhile.
  launch.program = "/proc/self/exe";
  // argv[0] is the resolved path, while the program itself is loaded through /proc/self/exe.
  launch.argv = {exe.value(), "--run-embedded-mqtt-broker", "--embedded-mqtt-broker-port", std::to_string(port)};
  // The child reads the same configuration as the gateway, so it gets the
  // same environment.
  launch.env = environment_with({std::string(kReadyFileEnv) + "=" + ready_path.value()});

  auto spawned = co_await Launcher::instance().spawn(std::move(launch));
  if (!spawned.ok()) co_return std::move(spawned).error().context("spawn embedded mqtt broker child process");
  auto child = std::make_unique<ChildProcess>(std::move(spawned.value()));

  auto ready = co_await wait_for_child_ready(*child, ready_path.value());
  if (!ready.ok()) {
    // The private directory is removed only when the kill succeeded and the child was seen to exit
    // within kChildStopLimit; otherwise it stays.
    if (child->kill().ok()) {
      auto waited = co_await child->async_wait_for(kChildStopLimit);
      if (waited.ok() && waited.value()) remove_private_dir(ready_path.value());
    }
    ::unlink(ready_path->c_str());
    co_return std::move(ready).error();
  }
  ::unlink(ready_path->c_str());
  // Readiness has been seen and the file is already unlinked; the handle keeps the path only to
  // find the private directory from it.
  co_return EmbeddedMqttBrokerProcess(std::move(child), port, std::move(ready_path.value()));
}

}  // namespace pelmora::mqtt_broker

#include "mqtt_broker/broker_process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "common/file_info.h"
#include "logging/log.h"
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

// A thread that lives as long as the process and does every spawn: the
// child's parent-death signal follows the spawning thread, so a gateway
// killed outright takes its child with it, and no short-lived thread can
// end the child early.
class Launcher {
 public:
  static Launcher& instance() {
    static Launcher* launcher = new Launcher();  // never destroyed, see above
    return *launcher;
  }

  Result<ChildProcess> spawn(const SpawnSpec& launch) {
    auto done = std::make_shared<std::promise<Result<ChildProcess>>>();
    auto result = done->get_future();
    {
      std::lock_guard lock(mu_);
      jobs_.push_back([launch, done] { done->set_value(ChildProcess::spawn(launch)); });
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  Launcher() {
    std::thread thread([this] { loop(); });
    pthread_setname_np(thread.native_handle(), "pelmora-launch");
    thread.detach();
  }

  void loop() {
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

Result<std::string> current_executable() {
  std::vector<char> buf(4096);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return Error::from_errno(errno);
  if (static_cast<size_t>(n) >= buf.size()) return Error("executable path too long");
  return std::string(buf.data(), static_cast<size_t>(n));
}

// Exists / absent / error, for the ready file.
Result<bool> ready_file_exists(const std::string& path) {
  int err = 0;
  Result<file::FileInfo> st = file::stat_info(path, &err);
  if (st) return true;
  if (err == ENOENT) return false;
  return std::move(st).error();
}

asio::awaitable<Status> wait_for_child_ready(ChildProcess& child, const std::string& ready_path,
                                            std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pause(ex);
  const auto deadline = Clock::now() + limit;
  while (true) {
    auto pause_end = std::min(Clock::now() + 20ms, deadline);
    pause.expires_at(pause_end);
    co_await pause.async_wait(asio::use_awaitable);
    if (Clock::now() >= deadline) {
      co_return Error("embedded mqtt broker child process did not report readiness within " + render_limit(limit));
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

std::string broker_ready_file_path() {
  boost::uuids::random_generator gen;
  return system_temp_dir() + "/pelmora-mqtt-broker-" + std::to_string(::getpid()) + "-" +
         boost::uuids::to_string(gen()) + ".ready";
}

EmbeddedMqttBrokerProcess::EmbeddedMqttBrokerProcess(std::unique_ptr<ChildProcess> child, uint16_t ws_port,
                                                     std::string ready_path, std::chrono::milliseconds stop_limit)
    : child_(std::move(child)), ws_port_(ws_port), ready_path_(std::move(ready_path)), stop_limit_(stop_limit) {}

EmbeddedMqttBrokerProcess::EmbeddedMqttBrokerProcess(EmbeddedMqttBrokerProcess&&) noexcept = default;
EmbeddedMqttBrokerProcess& EmbeddedMqttBrokerProcess::operator=(EmbeddedMqttBrokerProcess&&) noexcept = default;
EmbeddedMqttBrokerProcess::~EmbeddedMqttBrokerProcess() {
  if (!child_) return;
  child_.reset();  // kills and reaps a child still running
  remove_private_dir(ready_path_);
}

pid_t EmbeddedMqttBrokerProcess::pid() const { return child_ ? child_->pid() : -1; }

asio::awaitable<Error> EmbeddedMqttBrokerProcess::wait_exit() {
  if (!child_) co_return Error("embedded mqtt broker child process already stopped");
  auto r = co_await child_->async_wait();
  if (!r.ok()) co_return std::move(r).error().context("wait for embedded mqtt broker child process");
  co_return Error("embedded mqtt broker process on websocket port " + std::to_string(ws_port_) +
                  " exited unexpectedly with " + exit_status_text(r.value()));
}

asio::awaitable<Status> EmbeddedMqttBrokerProcess::shutdown() {
  ::unlink(ready_path_.c_str());
  if (!child_) co_return Status::success();
  auto polled = child_->try_wait();
  if (!polled.ok()) co_return std::move(polled).error().context("poll embedded mqtt broker child process before shutdown");
  if (polled.value()) {
    PLOG_INFO(kLogTarget, "embedded mqtt broker process already stopped",
              logging::field("status", exit_status_text(*polled.value())), logging::field("ws_port", ws_port_));
    remove_private_dir(ready_path_);
    co_return Status::success();
  }
  PLOG_INFO(kLogTarget, "stopping embedded mqtt broker process", logging::field("ws_port", ws_port_));
  if (auto st = child_->kill(); !st) co_return std::move(st).error().context("kill embedded mqtt broker child process");
  auto waited = co_await child_->async_wait_for(stop_limit_);
  if (!waited.ok()) co_return std::move(waited).error().context("kill embedded mqtt broker child process");
  if (!waited.value()) {
    (void)child_->kill();
    co_return Error("embedded mqtt broker child process did not stop within " + render_limit(stop_limit_));
  }
  remove_private_dir(ready_path_);
  co_return Status::success();
}

asio::awaitable<Result<EmbeddedMqttBrokerProcess>> spawn_embedded_mqtt_broker(uint16_t port, ChildCommand command) {
  std::string program = command.executable;
  std::string argv0 = program;
  if (program.empty()) {
    auto exe = current_executable();
    if (!exe.ok()) co_return std::move(exe).error().context("resolve current executable for embedded mqtt broker");
    argv0 = exe.value();
    // The running image itself, even if its file was replaced meanwhile.
    program = "/proc/self/exe";
  }
  std::string ready_path = broker_ready_file_path();

  SpawnSpec launch;
  launch.program = program;
  launch.argv = {argv0, "--run-embedded-mqtt-broker", "--embedded-mqtt-broker-port", std::to_string(port)};
  std::vector<std::string> overrides = command.extra_env;
  overrides.push_back(std::string(kReadyFileEnv) + "=" + ready_path);
  // The child reads the same configuration as the gateway, so it gets the
  // same environment.
  launch.env = environment_with(overrides);

  auto spawned = Launcher::instance().spawn(launch);
  if (!spawned.ok()) co_return std::move(spawned).error().context("spawn embedded mqtt broker child process");
  auto child = std::make_unique<ChildProcess>(std::move(spawned.value()));

  auto ready = co_await wait_for_child_ready(*child, ready_path, command.readiness_limit);
  if (!ready.ok()) {
    if (child->kill().ok()) {
      auto waited = co_await child->async_wait_for(command.stop_limit);
      if (waited.ok() && waited.value()) remove_private_dir(ready_path);
    }
    ::unlink(ready_path.c_str());
    co_return std::move(ready).error();
  }
  ::unlink(ready_path.c_str());
  co_return EmbeddedMqttBrokerProcess(std::move(child), port, std::move(ready_path), command.stop_limit);
}

asio::awaitable<Result<EmbeddedMqttBrokerProcess>> spawn_embedded_mqtt_broker(uint16_t port) {
  ChildCommand command;
  return spawn_embedded_mqtt_broker(port, std::move(command));
}

}  // namespace pelmora::mqtt_broker

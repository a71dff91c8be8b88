// Test stand-in for the gateway executable.
//
//   helper --run-embedded-mqtt-broker --embedded-mqtt-broker-port N
//     behaves as PELMORA_TEST_HELPER_MODE says:
//       broker (default)   the real broker child (program and password from
//                          PELMORA_TEST_BROKER_PROGRAM / _PASSWORD)
//       exit:N             exits with N at once
//       silent             never becomes ready
//       ready-exit         exits 0 at once; its ready file appears just after
//       ready-after:MS     writes the ready file after MS ms, then waits
//       ready-then-exit:N  writes the ready file, exits with N after 300 ms
//     With PELMORA_TEST_REPORT set it first writes "stdin=<target>
//     fds=<list of descriptors above 2>" into that file.
//   helper --gateway PORT
//     a gateway of its own: spawns itself as the broker child through
//     spawn_embedded_mqtt_broker (the child's mode from the environment)
//     and answers on descriptor 3: "ready", or "error" and the rendered
//     error. Then one command a line from standard input:
//       wait-exit   the rendered error of wait_exit
//       shutdown    "ok", or "error" and the rendered error
//       drop        drops the handle: "dropped"
//     Every answer ends with a line ".". At the end of its input it drops
//     the handle and exits.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "logging/log.h"
#include "mqtt_broker/broker_child.h"
#include "mqtt_broker/broker_process.h"
#include "mqtt_broker/private_dir.h"

namespace mb = pelmora::mqtt_broker;

namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

void write_report() {
  const char* path = std::getenv("PELMORA_TEST_REPORT");
  if (!path) return;
  char target[256] = {};
  ssize_t n = readlink("/proc/self/fd/0", target, sizeof target - 1);
  if (n < 0) n = 0;
  std::string fds;
  DIR* d = opendir("/proc/self/fd");
  int self = dirfd(d);
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    if (fd > 2 && fd != self) fds += std::to_string(fd) + ",";
  }
  closedir(d);
  std::ofstream(path) << "stdin=" << std::string(target, static_cast<size_t>(n)) << " fds=" << fds << "\n";
}

void touch_ready() {
  const char* path = std::getenv(mb::kReadyFileEnv);
  if (path) std::ofstream(path) << "ready\n";
}

int run_child(uint16_t port) {
  write_report();
  std::string mode = env_or("PELMORA_TEST_HELPER_MODE", "broker");
  if (mode.rfind("exit:", 0) == 0) _exit(std::atoi(mode.c_str() + 5));
  if (mode == "silent") {
    while (true) pause();
  }
  if (mode == "ready-exit") {
    // The file appears only once this process has exited, so whenever the
    // gateway finds it, the exit is there to be seen too.
    pid_t self = getpid();
    if (fork() == 0) {
      while (getppid() == self) usleep(1000);
      touch_ready();
      _exit(0);
    }
    _exit(0);
  }
  if (mode.rfind("ready-after:", 0) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(mode.c_str() + 12)));
    touch_ready();
    while (true) pause();
  }
  if (mode.rfind("ready-then-exit:", 0) == 0) {
    touch_ready();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    _exit(std::atoi(mode.c_str() + 16));
  }
  mb::BrokerOptions options;
  options.port = port;
  options.program = env_or("PELMORA_TEST_BROKER_PROGRAM", "/usr/sbin/mosquitto");
  options.password = env_or("PELMORA_TEST_BROKER_PASSWORD", "");
  if (const char* ready = std::getenv(mb::kReadyFileEnv)) {
    options.ready_file = ready;
    options.private_dir = mb::private_dir_for_ready_file(ready);
  }
  boost::asio::io_context ioc;
  auto result = boost::asio::co_spawn(ioc, mb::run_mqtt_broker(options), boost::asio::use_future);
  ioc.run();
  auto status = result.get();
  if (!status.ok()) {
    std::fprintf(stderr, "Error: %s\n", status.error().render().c_str());
    return 1;
  }
  return 0;
}

template <class T>
T run_co(boost::asio::io_context& ioc, boost::asio::awaitable<T> op) {
  auto done = boost::asio::co_spawn(ioc, std::move(op), boost::asio::use_future);
  ioc.restart();
  ioc.run();
  return done.get();
}

void answer(const std::string& text) {
  std::string out = text + "\n.\n";
  for (size_t done = 0; done < out.size();) {
    ssize_t n = write(3, out.data() + done, out.size() - done);
    if (n <= 0) _exit(3);
    done += static_cast<size_t>(n);
  }
}

std::string failure(const pelmora::Error& error) { return "error\n" + error.render(); }

int run_gateway(uint16_t port) {
  pelmora::logging::init("info");
  boost::asio::io_context ioc;
  auto spawned = run_co(ioc, mb::spawn_embedded_mqtt_broker(port));
  if (!spawned.ok()) {
    answer(failure(spawned.error()));
    return 1;
  }
  std::optional<mb::EmbeddedMqttBrokerProcess> child(std::move(spawned.value()));
  answer("ready");
  std::string command;
  while (std::getline(std::cin, command)) {
    if (command == "wait-exit" && child) {
      answer(run_co(ioc, child->wait_exit()).render());
    } else if (command == "shutdown" && child) {
      auto stopped = run_co(ioc, child->shutdown());
      answer(stopped.ok() ? "ok" : failure(stopped.error()));
    } else if (command == "drop") {
      child.reset();
      answer("dropped");
    } else {
      answer("unknown command " + command);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc == 4 && std::strcmp(argv[1], "--run-embedded-mqtt-broker") == 0 &&
      std::strcmp(argv[2], "--embedded-mqtt-broker-port") == 0) {
    return run_child(static_cast<uint16_t>(std::atoi(argv[3])));
  }
  if (argc == 3 && std::strcmp(argv[1], "--gateway") == 0) {
    return run_gateway(static_cast<uint16_t>(std::atoi(argv[2])));
  }
  std::fprintf(stderr, "usage: helper --run-embedded-mqtt-broker --embedded-mqtt-broker-port N | --gateway N\n");
  return 2;
}

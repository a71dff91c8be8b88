// Helpers for the broker tests: temp dirs, free ports, processes, the
// Python client and the broker child run on a pool of threads.
#pragma once

#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "mqtt_broker/broker_child.h"
#include "testing/net.h"
#include "testing/proc.h"

namespace pelmora::mqtt_broker::testing {

inline const std::string kPassword = "tessaloni4@pwq8x3";

inline bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

struct TempDir {
  std::string path;
  TempDir() {
    std::string templ = "/tmp/pelmora-broker-test-XXXXXX";
    path = mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string file(const std::string& name) const { return path + "/" + name; }
  // Writes an executable shell script.
  std::string script(const std::string& name, const std::string& body) const {
    std::string p = file(name);
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    chmod(p.c_str(), 0755);
    return p;
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(path)) out.push_back(e.path().filename().string());
    return out;
  }
};

using pelmora::testing::free_port;
using pelmora::testing::wait_until;

inline std::string run_output(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Runs the Python client with the given arguments; its trimmed output.
inline std::string client(const std::string& args) {
  return run_output("/usr/bin/python3 " PELMORA_SOURCE_DIR "/tests/mqtt_broker/mqtt_client.py " + args + " 2>&1");
}

inline bool process_alive(pid_t pid) {
  // A zombie counts as gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Pids of the live children of `parent`, of those whose command name is
// `comm` when it is not empty.
inline std::vector<pid_t> children_named(pid_t parent, const std::string& comm) {
  std::vector<pid_t> out;
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string c = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    if (ppid == parent && (comm.empty() || c == comm) && state != 'Z') out.push_back(std::stoi(name));
  }
  return out;
}

inline std::vector<pid_t> children_of(pid_t parent) { return children_named(parent, ""); }

// The NUL-separated entries of /proc/<pid>/<what> (cmdline, environ).
inline std::vector<std::string> proc_strings(pid_t pid, const std::string& what) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + what, std::ios::binary);
  std::vector<std::string> out;
  std::string item;
  while (std::getline(in, item, '\0')) out.push_back(item);
  return out;
}

using pelmora::testing::listening_tcp_ports;

// run_mqtt_broker on a pool of its own, of one thread unless told more.
class BrokerRun {
 public:
  explicit BrokerRun(BrokerOptions options, int threads = 1) : pool_(static_cast<size_t>(threads)) {
    result_ = boost::asio::co_spawn(pool_, run_mqtt_broker(std::move(options)), boost::asio::use_future);
  }
  ~BrokerRun() {
    if (result_.valid() && result_.wait_for(std::chrono::seconds(15)) != std::future_status::ready) pool_.stop();
    pool_.join();
  }
  // The run has ended (its result waits to be taken).
  bool ended() const { return result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  // The result, once the run ended within `limit`.
  std::optional<Status> result(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    if (result_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    pool_.join();
    return result_.get();
  }

 private:
  boost::asio::thread_pool pool_;
  std::future<Status> result_;
};

// The broker wrote its ready file within 10 s; a run that ended first says
// why (a port another process took meanwhile, for one).
inline ::testing::AssertionResult became_ready(const std::string& ready_file, BrokerRun& run) {
  wait_until([&] { return exists(ready_file) || run.ended(); }, std::chrono::seconds(10));
  if (exists(ready_file)) return ::testing::AssertionSuccess();
  if (!run.ended()) return ::testing::AssertionFailure() << "no ready file after 10 s";
  auto result = run.result();
  return ::testing::AssertionFailure() << "the broker ended first: " << (result->ok() ? "success" : result->error().render());
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace pelmora::mqtt_broker::testing

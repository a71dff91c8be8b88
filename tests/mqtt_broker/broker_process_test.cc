#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "mqtt_broker/broker_process.h"
#include "mqtt_broker/child_process.h"
#include "mqtt_broker/private_dir.h"
#include "test_util.h"

namespace pelmora::mqtt_broker {
namespace {

using namespace std::chrono_literals;
using testing::exists;
using testing::TempDir;

const std::string kHelper = PELMORA_BINARY_DIR "/bin/broker_test_helper";

// A process's command line as it ran it: under qemu-user (the armhf tests)
// the kernel shows the interpreter and the program's path in front.
std::vector<std::string> command_line(pid_t pid) {
  auto args = testing::proc_strings(pid, "cmdline");
  if (args.size() >= 2 && args[0].find("qemu") != std::string::npos) args.erase(args.begin(), args.begin() + 2);
  return args;
}

// The helper as a gateway in a process of its own (helper_main.cc): it
// starts the broker child, the helper again, through
// spawn_embedded_mqtt_broker, and drives the handle on our commands. Its
// system temporary directory, where the ready file and the child's private
// directory go, is `dir`; its own output goes to dir/gateway.log.
class Gateway {
 public:
  Gateway(const TempDir& dir, uint16_t port, std::vector<std::string> env) {
    int in[2], answers[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(answers, O_CLOEXEC) != 0) return;
    // Above the descriptors the helper is given, so that each dup2 below
    // really copies (and clears close-on-exec).
    for (int* fd : {&in[0], &in[1], &answers[0], &answers[1]}) {
      int high = fcntl(*fd, F_DUPFD_CLOEXEC, 10);
      close(*fd);
      *fd = high;
    }
    std::string log = dir.file("gateway.log");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_adddup2(&fa, answers[1], 3);
    std::vector<std::string> args = {kHelper, "--gateway", std::to_string(port)};
    env.push_back("TMPDIR=" + dir.path);
    std::vector<std::string> envs = environment_with(env);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, kHelper.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(answers[1]);
    to_ = in[1];
    from_ = answers[0];
  }

  ~Gateway() {
    if (to_ >= 0) close(to_);
    if (pid_ > 0) {
      // Its input ends: it drops the handle and exits; a hung one is killed.
      if (!testing::wait_until([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 10s)) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (from_ >= 0) close(from_);
  }

  pid_t pid() const { return pid_; }

  // The next answer without its "." line; what came so far when none is
  // complete within 30 s (a hung run, not a slow one).
  std::string answer() {
    auto until = std::chrono::steady_clock::now() + 30s;
    while (true) {
      if (auto end = pending_.find("\n.\n"); end != std::string::npos) {
        std::string text = pending_.substr(0, end);
        pending_.erase(0, end + 3);
        return text;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{from_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return pending_;
      char buf[4096];
      ssize_t n = read(from_, buf, sizeof buf);
      if (n <= 0) return pending_;
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

  std::string command(const std::string& line) {
    std::string out = line + "\n";
    if (write(to_, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return "write failed";
    return answer();
  }

  // The helper's live children in broker child mode (a sanitizer's helper
  // process may be beside them).
  std::vector<pid_t> children() const {
    std::vector<pid_t> out;
    for (pid_t pid : testing::children_of(pid_)) {
      auto args = command_line(pid);
      if (args.size() > 1 && args[1] == "--run-embedded-mqtt-broker") out.push_back(pid);
    }
    return out;
  }

  // The broker child.
  pid_t child() const {
    auto found = children();
    return found.size() == 1 ? found[0] : -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string pending_;
};

std::vector<std::string> real_broker(const TempDir& dir) {
  return {"PELMORA_TEST_HELPER_MODE=broker", std::string("PELMORA_TEST_BROKER_PROGRAM=") + PELMORA_TEST_MOSQUITTO,
          "PELMORA_TEST_BROKER_PASSWORD=" + testing::kPassword, "PELMORA_TEST_REPORT=" + dir.file("report")};
}

// The ready file the child was given, from its environment.
std::string ready_file_of(pid_t child) {
  const std::string name = std::string(kReadyFileEnv) + "=";
  for (auto& e : testing::proc_strings(child, "environ")) {
    if (e.rfind(name, 0) == 0) return e.substr(name.size());
  }
  return {};
}

TEST(BrokerProcess, RealChildServesAndStops) {
  TempDir dir;
  // Not close-on-exec, like Asio's sockets: the gateway inherits it, its
  // child must not.
  int leaked = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(leaked, 3);
  uint16_t port = testing::free_port();
  Gateway gateway(dir, port, real_broker(dir));
  close(leaked);
  ASSERT_EQ(gateway.answer(), "ready");
  pid_t pid = gateway.child();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(command_line(pid),
            (std::vector<std::string>{kHelper, "--run-embedded-mqtt-broker", "--embedded-mqtt-broker-port",
                                      std::to_string(port)}));
  // A fresh name in the gateway's temporary directory, gone once seen.
  std::string ready = ready_file_of(pid);
  std::string prefix = dir.path + "/pelmora-mqtt-broker-" + std::to_string(gateway.pid()) + "-";
  EXPECT_EQ(ready.rfind(prefix, 0), 0u) << ready;
  EXPECT_FALSE(exists(ready));
  EXPECT_EQ(testing::read_file(dir.file("report")), "stdin=/dev/null fds=\n");
  EXPECT_EQ(testing::client("connect " + std::to_string(port) + " manager '" + testing::kPassword + "'"), "rc=0");
  EXPECT_EQ(testing::client("connect " + std::to_string(port) + " manager nope"), "rc=5");

  auto brokers = testing::children_named(pid, "mosquitto");
  ASSERT_EQ(brokers.size(), 1u);
  std::string private_dir = private_dir_for_ready_file(ready);
  EXPECT_TRUE(exists(private_dir + "/mqtt.sock"));
  EXPECT_FALSE(exists(private_dir + "/passwd"));
  EXPECT_EQ(gateway.command("shutdown"), "ok");
  EXPECT_FALSE(testing::process_alive(pid));
  EXPECT_FALSE(exists(private_dir));
  // mosquitto follows its parent thread's death.
  EXPECT_TRUE(testing::wait_until([&] { return !testing::process_alive(brokers[0]); }, 2s));
}

TEST(BrokerProcess, ChildKilledFromOutsideEndsTheWait) {
  TempDir dir;
  uint16_t port = testing::free_port();
  Gateway gateway(dir, port, real_broker(dir));
  ASSERT_EQ(gateway.answer(), "ready");
  pid_t pid = gateway.child();
  ASSERT_GT(pid, 0);
  std::string private_dir = private_dir_for_ready_file(ready_file_of(pid));
  auto brokers = testing::children_named(pid, "mosquitto");
  ASSERT_EQ(brokers.size(), 1u);
  kill(pid, SIGKILL);
  EXPECT_EQ(gateway.command("wait-exit"), "embedded mqtt broker process on websocket port " + std::to_string(port) +
                                              " exited unexpectedly with signal: 9 (SIGKILL)");
  EXPECT_TRUE(testing::wait_until([&] { return !testing::process_alive(brokers[0]); }, 2s));
  // The killed child left its directory; the handle removes it.
  EXPECT_TRUE(exists(private_dir));
  EXPECT_EQ(gateway.command("shutdown"), "ok");
  EXPECT_FALSE(exists(private_dir));
  EXPECT_NE(testing::read_file(dir.file("gateway.log")).find("embedded mqtt broker process already stopped"),
            std::string::npos);
}

TEST(BrokerProcess, ChildThatExitsLaterEndsTheWait) {
  TempDir dir;
  uint16_t port = testing::free_port();
  Gateway gateway(dir, port, {"PELMORA_TEST_HELPER_MODE=ready-then-exit:7"});
  ASSERT_EQ(gateway.answer(), "ready");
  EXPECT_EQ(gateway.command("wait-exit"), "embedded mqtt broker process on websocket port " + std::to_string(port) +
                                              " exited unexpectedly with exit status: 7");
  EXPECT_EQ(gateway.command("shutdown"), "ok");
}

TEST(BrokerProcess, ChildFailingBeforeReadiness) {
  TempDir scripts;
  std::string fake = scripts.script("fake-broker", "exit 3");
  struct Case {
    std::vector<std::string> env;
    std::string message;
  } cases[] = {
      {{"PELMORA_TEST_HELPER_MODE=exit:3"}, "embedded mqtt broker child process exited before readiness with exit status: 3"},
      // Wrote its ready file, then exited before the next check: not ready.
      {{"PELMORA_TEST_HELPER_MODE=ready-exit"}, "embedded mqtt broker child process exited before readiness with exit status: 0"},
      // The real child with a broker program that fails.
      {{"PELMORA_TEST_HELPER_MODE=broker", "PELMORA_TEST_BROKER_PROGRAM=" + fake},
       "embedded mqtt broker child process exited before readiness with exit status: 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    TempDir dir;
    {
      Gateway gateway(dir, testing::free_port(), c.env);
      EXPECT_EQ(gateway.answer(), "error\n" + c.message);
    }
    // The late ready file of the second case may land after the clean-up;
    // let it before the directory goes.
    std::this_thread::sleep_for(100ms);
  }
}

TEST(BrokerProcess, SilentChildTimesOutAndIsKilled) {
  TempDir dir;
  Gateway gateway(dir, testing::free_port(), {"PELMORA_TEST_HELPER_MODE=silent", "PELMORA_TEST_REPORT=" + dir.file("report")});
  EXPECT_EQ(gateway.answer(), "error\nembedded mqtt broker child process did not report readiness within 5s");
  // The helper ran (it wrote its report) and is gone now.
  ASSERT_TRUE(exists(dir.file("report")));
  EXPECT_TRUE(gateway.children().empty());
}

TEST(BrokerProcess, LateReadyFileIsAccepted) {
  TempDir dir;
  Gateway gateway(dir, testing::free_port(), {"PELMORA_TEST_HELPER_MODE=ready-after:1000"});
  ASSERT_EQ(gateway.answer(), "ready");
  pid_t pid = gateway.child();
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(exists(ready_file_of(pid)));
  EXPECT_TRUE(testing::process_alive(pid));
  // Dropping the handle kills the child.
  EXPECT_EQ(gateway.command("drop"), "dropped");
  EXPECT_FALSE(testing::process_alive(pid));
}

TEST(BrokerProcess, ReadyFilePathIsFreshAndInTheTempDir) {
  auto a = broker_ready_file_path(), b = broker_ready_file_path();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  std::string prefix = system_temp_dir() + "/pelmora-mqtt-broker-" + std::to_string(getpid()) + "-";
  ASSERT_EQ(a->rfind(prefix, 0), 0u) << *a;
  std::string uuid = a->substr(prefix.size(), a->size() - prefix.size() - 6);
  EXPECT_EQ(a->substr(a->size() - 6), ".ready");
  ASSERT_EQ(uuid.size(), 36u);
  EXPECT_EQ(uuid[14], '4');
  EXPECT_EQ(uuid.find_first_not_of("0123456789abcdef-"), std::string::npos);
}

TEST(BrokerProcess, GatewayKilledTakesTheChildAlong) {
  TempDir dir;
  Gateway gateway(dir, testing::free_port(), {"PELMORA_TEST_HELPER_MODE=ready-after:0"});
  ASSERT_EQ(gateway.answer(), "ready");
  pid_t child = gateway.child();
  ASSERT_GT(child, 0);
  EXPECT_TRUE(testing::process_alive(child));
  kill(gateway.pid(), SIGKILL);
  EXPECT_TRUE(testing::wait_until([&] { return !testing::process_alive(child); }, 2s));
}

}  // namespace
}  // namespace pelmora::mqtt_broker

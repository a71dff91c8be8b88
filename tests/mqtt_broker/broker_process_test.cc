#include <gtest/gtest.h>

#include <fcntl.h>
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

template <class T>
T run_co(boost::asio::awaitable<T> op) {
  boost::asio::io_context ioc;
  auto f = boost::asio::co_spawn(ioc, std::move(op), boost::asio::use_future);
  ioc.run();
  return f.get();
}

// Named values into the coroutine: g++ 12 may destroy temporaries passed to
// coroutines twice.
Result<EmbeddedMqttBrokerProcess> spawn(uint16_t port, ChildCommand command) {
  return run_co(spawn_embedded_mqtt_broker(port, std::move(command)));
}

ChildCommand helper(std::vector<std::string> env) {
  ChildCommand c;
  c.executable = kHelper;
  c.extra_env = std::move(env);
  return c;
}

ChildCommand real_broker(const TempDir& dir) {
  return helper({"PELMORA_TEST_HELPER_MODE=broker", std::string("PELMORA_TEST_BROKER_PROGRAM=") + PELMORA_TEST_MOSQUITTO,
                 "PELMORA_TEST_BROKER_PASSWORD=" + testing::kPassword, "PELMORA_TEST_REPORT=" + dir.file("report"),
                 "TMPDIR=" + dir.path});
}

TEST(BrokerProcess, RealChildServesAndStops) {
  TempDir dir;
  // Not close-on-exec, like Asio's sockets: the child must not inherit it.
  int leaked = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(leaked, 3);
  uint16_t port = testing::free_port();
  auto child = spawn(port, real_broker(dir));
  close(leaked);
  ASSERT_TRUE(child.ok()) << child.error().render();
  EXPECT_EQ(child->ws_port(), port);
  EXPECT_FALSE(exists(child->ready_path()));
  EXPECT_EQ(testing::read_file(dir.file("report")), "stdin=/dev/null fds=\n");
  EXPECT_EQ(testing::client("connect " + std::to_string(port) + " manager '" + testing::kPassword + "'"), "rc=0");
  EXPECT_EQ(testing::client("connect " + std::to_string(port) + " manager nope"), "rc=5");

  pid_t pid = child->pid();
  auto brokers = testing::children_named(pid, "mosquitto");
  ASSERT_EQ(brokers.size(), 1u);
  std::string private_dir = private_dir_for_ready_file(child->ready_path());
  EXPECT_TRUE(exists(private_dir + "/mqtt.sock"));
  EXPECT_FALSE(exists(private_dir + "/passwd"));
  auto stopped = run_co(child->shutdown());
  EXPECT_TRUE(stopped.ok()) << stopped.error().render();
  EXPECT_FALSE(testing::process_alive(pid));
  EXPECT_FALSE(exists(private_dir));
  // mosquitto follows its parent thread's death.
  EXPECT_TRUE(testing::wait_until([&] { return !testing::process_alive(brokers[0]); }, 2s));
}

TEST(BrokerProcess, ChildKilledFromOutsideEndsTheWait) {
  TempDir dir;
  uint16_t port = testing::free_port();
  auto child = spawn(port, real_broker(dir));
  ASSERT_TRUE(child.ok()) << child.error().render();
  auto brokers = testing::children_named(child->pid(), "mosquitto");
  ASSERT_EQ(brokers.size(), 1u);
  kill(child->pid(), SIGKILL);
  Error exited = run_co(child->wait_exit());
  EXPECT_EQ(exited.render(), "embedded mqtt broker process on websocket port " + std::to_string(port) +
                                 " exited unexpectedly with signal: 9 (SIGKILL)");
  EXPECT_TRUE(testing::wait_until([&] { return !testing::process_alive(brokers[0]); }, 2s));
  // The killed child left its directory; the handle removes it.
  std::string private_dir = private_dir_for_ready_file(child->ready_path());
  EXPECT_TRUE(exists(private_dir));
  EXPECT_TRUE(run_co(child->shutdown()).ok());
  EXPECT_FALSE(exists(private_dir));
}

TEST(BrokerProcess, ChildThatExitsLaterEndsTheWait) {
  uint16_t port = testing::free_port();
  auto child = spawn(port, helper({"PELMORA_TEST_HELPER_MODE=ready-then-exit:7"}));
  ASSERT_TRUE(child.ok()) << child.error().render();
  Error exited = run_co(child->wait_exit());
  EXPECT_EQ(exited.render(), "embedded mqtt broker process on websocket port " + std::to_string(port) +
                                 " exited unexpectedly with exit status: 7");
  EXPECT_TRUE(run_co(child->shutdown()).ok());
}

TEST(BrokerProcess, ChildFailingBeforeReadiness) {
  TempDir dir;
  std::string fake = dir.script("fake-broker", "exit 3");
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
    auto child = spawn(testing::free_port(), helper(c.env));
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error().render(), c.message);
  }
  // The late ready file of the second case may land after the clean-up.
  std::this_thread::sleep_for(100ms);
  std::string prefix = "pelmora-mqtt-broker-" + std::to_string(getpid()) + "-";
  for (auto& e : std::filesystem::directory_iterator(system_temp_dir())) {
    if (e.path().filename().string().rfind(prefix, 0) == 0) std::filesystem::remove(e.path());
  }
}

TEST(BrokerProcess, SilentChildTimesOutAndIsKilled) {
  TempDir dir;
  auto command = helper({"PELMORA_TEST_HELPER_MODE=silent", "PELMORA_TEST_REPORT=" + dir.file("report")});
  auto child = spawn(testing::free_port(), command);
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error().render(), "embedded mqtt broker child process did not report readiness within 5s");
  // The helper ran (it wrote its report) and is gone now.
  ASSERT_TRUE(exists(dir.file("report")));
  EXPECT_TRUE(testing::children_named(getpid(), "broker_test_hel").empty());
}

TEST(BrokerProcess, LateReadyFileIsAccepted) {
  auto child = spawn(testing::free_port(), helper({"PELMORA_TEST_HELPER_MODE=ready-after:1000"}));
  ASSERT_TRUE(child.ok()) << child.error().render();
  EXPECT_FALSE(exists(child->ready_path()));
  pid_t pid = child->pid();
  EXPECT_TRUE(testing::process_alive(pid));
  // Dropping the handle kills the child.
  child = Error("dropped");
  EXPECT_FALSE(testing::process_alive(pid));
}

TEST(BrokerProcess, ReadyFilePathIsFreshAndInTheTempDir) {
  std::string a = broker_ready_file_path(), b = broker_ready_file_path();
  EXPECT_NE(a, b);
  std::string prefix = system_temp_dir() + "/pelmora-mqtt-broker-" + std::to_string(getpid()) + "-";
  ASSERT_EQ(a.rfind(prefix, 0), 0u) << a;
  std::string uuid = a.substr(prefix.size(), a.size() - prefix.size() - 6);
  EXPECT_EQ(a.substr(a.size() - 6), ".ready");
  ASSERT_EQ(uuid.size(), 36u);
  EXPECT_EQ(uuid[14], '4');
  EXPECT_EQ(uuid.find_first_not_of("0123456789abcdef-"), std::string::npos);
}

TEST(BrokerProcess, GatewayKilledTakesTheChildAlong) {
  TempDir dir;
  std::string out = dir.file("gateway.out");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string port = std::to_string(testing::free_port());
  std::vector<std::string> args = {kHelper, "--gateway", port};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env = environment_with({"PELMORA_TEST_HELPER_MODE=ready-after:0"});
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t gateway = -1;
  ASSERT_EQ(posix_spawn(&gateway, kHelper.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);

  ASSERT_TRUE(testing::wait_until([&] { return testing::read_file(out).find('\n') != std::string::npos; }, 10s));
  pid_t child = std::stoi(testing::read_file(out));
  EXPECT_TRUE(testing::process_alive(child));
  kill(gateway, SIGKILL);
  int status = 0;
  waitpid(gateway, &status, 0);
  EXPECT_TRUE(testing::wait_until([&] { return !testing::process_alive(child); }, 2s));
}

}  // namespace
}  // namespace pelmora::mqtt_broker

/*
 * Drives the embedded broker through BrokerRun, both with the real mosquitto program and with
 * small shell scripts standing in for it. Each test builds options in its own temporary directory
 * and waits for the readiness file or the run's result. It then checks logins, limits, listening
 * ports and the exact error chain. Most tests finish by asserting that no pelmora-mqtt-broker-
 * entry is left in the directory. Tests that reach readiness end mosquitto themselves with a
 * signal so that run.result() has an outcome to report.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>

#include "mqtt_broker/broker_child.h"
#include "test_util.h"

namespace pelmora::mqtt_broker {
namespace {

using namespace std::chrono_literals;
using testing::BrokerRun;
using testing::client;
using testing::exists;
using testing::TempDir;

// All broker files, including the readiness file, point into the test's TempDir, and the password
// is testing::kPassword. Tests change single fields of the result.
BrokerOptions options_in(const TempDir& dir, uint16_t port) {
  BrokerOptions o;
  o.port = port;
  o.program = PELMORA_TEST_MOSQUITTO;
  o.password = testing::kPassword;
  o.ready_file = dir.file("broker.ready");
  o.private_dir = dir.file("pelmora-mqtt-broker-test.d");
  return o;
}

// Only top-level names are examined. rfind with position 0 acts as a starts-with check, so both
// directories and plain files with the prefix are counted.
std::vector<std::string> private_dirs(const TempDir& dir) {
  std::vector<std::string> out;
  for (auto& name : dir.entries()) {
    if (name.rfind("pelmora-mqtt-broker-", 0) == 0) out.push_back(name);
  }
  return out;
}

// The whole broker with the real mosquitto: readiness, accounts, listeners,
// private directory, clean end.
TEST(BrokerChild, RealBrokerServesOnlyTheWebSocketPort) {
  TempDir dir;
  uint16_t port = testing::free_port();
  BrokerRun run(options_in(dir, port));
  // The readiness file must appear before the broker is used. became_ready also receives run so it
  // can notice an early end.
  ASSERT_TRUE(testing::became_ready(dir.file("broker.ready"), run));
  EXPECT_EQ(testing::read_file(dir.file("broker.ready")), "ready\n");

  // Only "manager" with the right password gets rc=0. A wrong password, a wrong user or empty
  // credentials all get rc=5, the MQTT CONNACK code for not authorised.
  struct Case {
    const char* user;
    const char* password;
    const char* expect;
  } cases[] = {
      {"manager", testing::kPassword.c_str(), "rc=0"},
      {"manager", "wrong", "rc=5"},
      {"other", testing::kPassword.c_str(), "rc=5"},
      {"", "", "rc=5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client("connect " + std::to_string(port) + " '" + c.user + "' '" + c.password + "'"), c.expect)
        << c.user << "/" << c.password;
  }
  EXPECT_EQ(client("roundtrip " + std::to_string(port) + " manager '" + testing::kPassword + "'"), "got=hello");
  // The payload limit: 262144 bytes pass, far more ends the connection.
  EXPECT_EQ(client("roundtrip " + std::to_string(port) + " manager '" + testing::kPassword + "' 262144"), "got=262144");
  // got=None means no message came back, because the oversized publish ended the connection.
  EXPECT_EQ(client("roundtrip " + std::to_string(port) + " manager '" + testing::kPassword + "' 400000"), "got=None");

  // Exactly one mosquitto child exists and it listens on no TCP port. The one TCP listener is in
  // this test process, on the chosen port, so WebSocket clients reach the broker only through this
  // process.
  auto brokers = testing::children_named(getpid(), "mosquitto");
  ASSERT_EQ(brokers.size(), 1u);
  EXPECT_TRUE(testing::listening_tcp_ports(brokers[0]).empty());
  EXPECT_EQ(testing::listening_tcp_ports(getpid()), std::set<uint16_t>{port});

  // Only the socket is left in the private directory while mosquitto runs.
  auto privates = private_dirs(dir);
  ASSERT_EQ(privates.size(), 1u);
  // Masking with perms::all keeps only permission bits, which must equal 0700.
  EXPECT_EQ(std::filesystem::status(dir.file(privates[0])).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  std::vector<std::string> inside;
  for (auto& e : std::filesystem::directory_iterator(dir.file(privates[0]))) inside.push_back(e.path().filename());
  EXPECT_EQ(inside, std::vector<std::string>{"mqtt.sock"});

  // mosquitto ending cleanly ends the broker with success.
  kill(brokers[0], SIGTERM);
  // After SIGTERM, result() must hold success, and the private directory must be gone.
  auto result = run.result();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->ok()) << result->error().render();
  EXPECT_TRUE(private_dirs(dir).empty());
}

// The waiting side makes no assumption about the threads that run it.
TEST(BrokerChild, CallerWithSeveralThreads) {
  TempDir dir;
  uint16_t port = testing::free_port();
  // This repeats the round trip and clean end with 4 passed to BrokerRun, the several threads in
  // the test's name.
  BrokerRun run(options_in(dir, port), 4);
  ASSERT_TRUE(testing::became_ready(dir.file("broker.ready"), run));
  EXPECT_EQ(client("roundtrip " + std::to_string(port) + " manager '" + testing::kPassword + "'"), "got=hello");
  auto brokers = testing::children_named(getpid(), "mosquitto");
  ASSERT_EQ(brokers.size(), 1u);
  kill(brokers[0], SIGTERM);
  auto result = run.result();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->ok()) << result->error().render();
  EXPECT_TRUE(private_dirs(dir).empty());
}

// The broker's own start may outlast the waiting side's first pauses
// (here it has many names to look at first); its io_context must not stop
// when such a pause ends.
TEST(BrokerChild, SlowStartStillBecomesReady) {
  TempDir dir;
  // These 3000 entries are plain files carrying the prefix. private_dirs would count them, which
  // is why this test does not check that it comes back empty.
  for (int i = 0; i < 3000; ++i) std::ofstream(dir.file("pelmora-mqtt-broker-other-" + std::to_string(i)));
  uint16_t port = testing::free_port();
  BrokerRun run(options_in(dir, port));
  ASSERT_TRUE(testing::became_ready(dir.file("broker.ready"), run));
  EXPECT_EQ(client("roundtrip " + std::to_string(port) + " manager '" + testing::kPassword + "'"), "got=hello");
  auto brokers = testing::children_named(getpid(), "mosquitto");
  ASSERT_EQ(brokers.size(), 1u);
  kill(brokers[0], SIGTERM);
  auto result = run.result();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->ok()) << result->error().render();
}

// SIGKILL is an unclean end. The top message and the last link of the chain name the program and
// the signal.
TEST(BrokerChild, MosquittoKilledIsAnError) {
  TempDir dir;
  uint16_t port = testing::free_port();
  BrokerRun run(options_in(dir, port));
  ASSERT_TRUE(testing::became_ready(dir.file("broker.ready"), run));
  auto brokers = testing::children_named(getpid(), "mosquitto");
  ASSERT_EQ(brokers.size(), 1u);
  kill(brokers[0], SIGKILL);
  auto result = run.result();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().message(), "embedded mqtt broker stopped");
  EXPECT_EQ(result->error().chain().back(), std::string("mqtt broker program ") + PELMORA_TEST_MOSQUITTO + " exited with signal: 9 (SIGKILL)");
  EXPECT_TRUE(private_dirs(dir).empty());
}

// The deadline is cut to 500 ms and the limit to two connections so both can be observed within a
// few seconds.
TEST(BrokerChild, ConnectDeadlineAndConnectionLimit) {
  TempDir dir;
  uint16_t port = testing::free_port();
  auto options = options_in(dir, port);
  options.connect_timeout = 500ms;
  options.max_connections = 2;
  BrokerRun run(options);
  ASSERT_TRUE(testing::became_ready(dir.file("broker.ready"), run));

  // A WebSocket that never sends CONNECT is closed after the deadline.
  EXPECT_EQ(client("idle " + std::to_string(port) + " 3"), "proto=mqtt\nclosed");
  // A client that did connect outlives it.
  EXPECT_EQ(client("roundtrip " + std::to_string(port) + " manager '" + testing::kPassword + "'"), "got=hello");
  // Two at a time; the third is turned away.
  EXPECT_EQ(client("hold " + std::to_string(port) + " 3 0.2"), "opened=2");

  // at(0) throws if mosquitto is no longer running, which turns a missing child into a test
  // failure.
  kill(testing::children_named(getpid(), "mosquitto").at(0), SIGTERM);
  ASSERT_TRUE(run.result().has_value());
}

// In chain, '@' marks where the path of the generated script is substituted, since that path is
// only known once the script exists.
struct FakeCase {
  const char* name;
  const char* script;  // body of the fake broker program ($2 is the config file)
  std::vector<std::string> chain;
};

// The first script exits at once with status 3. The second reads the Unix socket path from the
// config's "listener 0" line, binds and listens there, then exits. That stops the broker before
// readiness and yields a shorter chain.
TEST(BrokerChild, FakeBrokerProgramsFailBeforeReadiness) {
  const FakeCase cases[] = {
      {"exits early", "exit 3",
       {"embedded mqtt broker failed before readiness", "embedded mqtt broker stopped",
        "mqtt broker program @ exited with exit status: 3"}},
      {"listens and dies quickly",
       "sock=$(sed -n 's/^listener 0 //p' \"$2\")\n"
       // Gone at once: its end must be seen within the 100 ms after the first
       // connection, however loaded the machine is.
       "exec /usr/bin/python3 -c 'import os,socket,sys; s=socket.socket(socket.AF_UNIX); s.bind(sys.argv[1]); "
       "s.listen(); os._exit(0)' \"$sock\"",
       {"embedded mqtt broker stopped before readiness"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto options = options_in(dir, testing::free_port());
    options.program = dir.script("fake-broker", c.script);
    BrokerRun run(options);
    auto result = run.result();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->ok());
    auto chain = c.chain;
    for (auto& m : chain) {
      // This fills in the '@' placeholder with the actual script path.
      if (auto at = m.find('@'); at != std::string::npos) m.replace(at, 1, options.program);
    }
    EXPECT_EQ(result->error().chain(), chain);
    EXPECT_FALSE(exists(dir.file("broker.ready")));
    EXPECT_TRUE(private_dirs(dir).empty());
  }
}

// Failing to execute the program yields a chain that runs from the readiness failure down to the
// OS error text.
TEST(BrokerChild, MissingProgramFailsBeforeReadiness) {
  TempDir dir;
  auto options = options_in(dir, testing::free_port());
  options.program = dir.file("no-such-broker");
  BrokerRun run(options);
  auto result = run.result();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().chain(),
            (std::vector<std::string>{"embedded mqtt broker failed before readiness", "embedded mqtt broker stopped",
                                      "start mqtt broker program " + options.program, "execute " + options.program,
                                      "No such file or directory (os error 2)"}));
  EXPECT_TRUE(private_dirs(dir).empty());
}

// exec makes sleep take over the shell's pid, so the pid written to fake.pid is the process the
// broker must stop after its 5 s wait. process_alive then confirms that it was stopped.
TEST(BrokerChild, BrokerThatNeverListensTimesOutAndIsStopped) {
  TempDir dir;
  uint16_t port = testing::free_port();
  auto options = options_in(dir, port);
  options.program = dir.script("fake-broker", "echo $$ > " + dir.file("fake.pid") + "\nexec sleep 60");
  BrokerRun run(options);
  auto result = run.result();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().render(), "embedded mqtt broker did not accept websocket TCP connections on port " +
                                          std::to_string(port) + " within 5s");
  pid_t fake = std::stoi(testing::read_file(dir.file("fake.pid")));
  EXPECT_FALSE(testing::process_alive(fake));
  EXPECT_FALSE(exists(dir.file("broker.ready")));
  EXPECT_TRUE(private_dirs(dir).empty());
}

TEST(BrokerChild, TakenPortIsNotMistakenForReadiness) {
  TempDir dir;
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(holder, 16), 0);
  socklen_t len = sizeof a;
  getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  uint16_t port = ntohs(a.sin_port);

  BrokerRun run(options_in(dir, port));
  auto result = run.result();
  close(holder);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().chain(),
            (std::vector<std::string>{"embedded mqtt broker failed before readiness", "embedded mqtt broker stopped",
                                      "bind embedded mqtt broker websocket listener on 0.0.0.0:" + std::to_string(port),
                                      "Address already in use (os error 98)"}));
  EXPECT_FALSE(exists(dir.file("broker.ready")));
  EXPECT_TRUE(testing::children_named(getpid(), "mosquitto").empty());
}

// The parent folder of the readiness file does not exist, so writing it fails after the broker
// started. The run still ends with an error and no private directory left behind.
TEST(BrokerChild, UnwritableReadyFileIsAnError) {
  TempDir dir;
  auto options = options_in(dir, testing::free_port());
  options.ready_file = dir.file("missing-dir/broker.ready");
  BrokerRun run(options);
  auto result = run.result();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error().message(), "write embedded mqtt broker readiness file");
  EXPECT_TRUE(private_dirs(dir).empty());
}

}  // namespace
}  // namespace pelmora::mqtt_broker

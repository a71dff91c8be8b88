// End-to-end: the real binary's exit statuses, its error output and the
// "config loaded" event.
#include <filesystem>

#include <gtest/gtest.h>

#include "config/test_env.h"
#include "runtime/gateway_dir.h"
#include "runtime/server_process.h"

namespace pelmora::testing {
namespace {

// Each test gets a fresh temporary directory and runs the server there, so relative lookups such
// as config/default.json and .env resolve inside it.
class ServerExit : public ::testing::Test {
 protected:
  std::string cwd() const { return dir_.path().string(); }
  TempDir dir_;
};

// Hexadecimal, empty and non-numeric ports, and unknown options, must all fail during argument
// parsing. The expected result is status 2, an error on stderr and nothing on stdout.
TEST_F(ServerExit, RejectedCommandLinesGiveStatus2BeforeAnyConfiguration) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
  };
  const Case cases[] = {
      {{"--port", "0x1F90"}, {}},
      {{"--port", ""}, {}},
      {{"--unknown-option"}, {}},
      {{}, {"PELMORA_PORT=abc"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> env = c.env;
    env.push_back("NO_COLOR=1");
    env.push_back("PELMORA_CONFIG_FILE=/nonexistent/pelmora.json");  // would fail if it were looked for
    auto r = run_server(c.args, env, cwd());
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_FALSE(r.err.empty());
    // The error must not mention a config file, which shows the run stopped before any
    // configuration search.
    EXPECT_EQ(r.err.find("config file"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(ServerExit, HelpExitsWithStatus0) {
  auto r = run_server({"--help"}, {"PELMORA_CONFIG_FILE=/nonexistent/pelmora.json"}, cwd());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // The usage line and several option descriptions must appear on stdout.
  for (const char* want : {"Usage: pelmora-server", "Путь к статике фронтенда",
                           "Путь к ассетам панели (handsets.json, query-handsets.json)", "Порт HTTP/WS", "Пути WS (CSV)"})
    EXPECT_NE(r.out.find(want), std::string::npos) << want;
  // The broker-child options are left out of the help text.
  EXPECT_EQ(r.out.find("--run-embedded-mqtt-broker"), std::string::npos);
  EXPECT_EQ(r.out.find("--embedded-mqtt-broker-port"), std::string::npos);
}

TEST_F(ServerExit, BadConfigFilePrintsTheChainAndExits1WithoutLogging) {
  std::string p = (dir_ / "bad.json").string();
  write_file(p, "{\"logLevel\": \"trace\", \"passcode\": \"s3cr3t\",, }");
  auto r = run_server({}, {"NO_COLOR=1", "PELMORA_CONFIG_FILE=" + p}, cwd());
  EXPECT_EQ(r.status, 1);
  // Column 44 is the second of the two commas after "s3cr3t". The secret does not appear in the
  // error, and stdout stays empty even though the file asks for trace logging.
  EXPECT_EQ(r.err, "Error: parse config file " + p + "\n\nCaused by:\n    syntax error at line 1 column 44\n");
  EXPECT_EQ(r.out, "");

  // The search looks at /etc/pelmora/config.json first: on a machine that
  // has one, the candidate below is never reached.
  if (std::filesystem::exists("/etc/pelmora/config.json")) GTEST_SKIP() << "/etc/pelmora/config.json exists here";
  // With no PELMORA_CONFIG_FILE, the search finds this file relative to the working directory. A
  // negative qos must then fail validation.
  write_file(dir_ / "config/default.json",
             R"({"connectors": [{"id": "c1", "type": "mqtt", "options": {"qos": -1}}]})");
  r = run_server({}, {"NO_COLOR=1"}, cwd());
  EXPECT_EQ(r.status, 1);
  // rfind(..., 0) == 0 checks only that stderr begins with this chain; any further causes may
  // follow.
  EXPECT_EQ(r.err.rfind("Error: validate config file config/default.json\n\nCaused by:\n"
                        "    0: invalid mqtt connector options for `c1`\n    1: invalid value: negative integer",
                        0),
            0u)
      << r.err;
}

// The startup banner the signalling tests wait for before sending a signal.
bool started(const std::string& out) { return out.find("Pelmora server started | ") != std::string::npos; }

TEST_F(ServerExit, SigintEndsTheRunWithStatus0) {
  std::string p = prepare_gateway_dir(dir_);
  ASSERT_FALSE(p.empty());
  // SIGINT is sent as soon as the banner appears, with no delay. free_port() gives the broker a
  // port that is not already in use.
  auto r = run_server({"--embedded-mqtt-broker-port", std::to_string(free_port())},
                      {"NO_COLOR=1", "PELMORA_CONFIG_FILE=" + p}, cwd(), started, std::chrono::milliseconds(0), SIGINT);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(started(r.out)) << r.out;
}

TEST_F(ServerExit, RunsUntilSigtermAfterConfigLoadedWithoutSecrets) {
  // Port 0 from the file: a PELMORA_PORT that only ".env" holds must not
  // reach --port (it would show as 9999).
  std::string p = prepare_gateway_dir(dir_, R"(, "passcode": "pc-5521", "authorizedToken": "tok-8812")");
  ASSERT_FALSE(p.empty());
  // The .env file supplies a broker password and a port. The expectation of port=0 below shows the
  // .env port did not override the file.
  write_file(dir_ / ".env", "PELMORA_EMBEDDED_MQTT_BROKER_PASSWORD=bpw-3301\nPELMORA_PORT=9999\n");
  auto r = run_server({"--ws-paths", "/b,/a", "--embedded-mqtt-broker-port", std::to_string(free_port())},
                      {"NO_COLOR=1", "PELMORA_CONFIG_FILE=" + p}, cwd(), started);
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("INFO config loaded config=RuntimeConfigLog host="), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" port=0 "), std::string::npos) << r.out;
  // The paths given as /b,/a come out sorted, both in the log line and in the banner.
  EXPECT_NE(r.out.find(" ws_paths=[\"/a\",\"/b\"] "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" passcode_set=true "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Pelmora server started | http=127.0.0.1:0 ws_paths=/a,/b static_dir="), std::string::npos)
      << r.out;
  // The passcode, the token and the broker password from .env must all stay out of stdout.
  for (const char* secret : {"pc-5521", "tok-8812", "bpw-3301", "tessaloni"})
    EXPECT_EQ(r.out.find(secret), std::string::npos) << secret;
  // mosquitto writes its own log lines on stderr; the gateway adds nothing.
  EXPECT_EQ(r.err.find("Error"), std::string::npos) << r.err;
}

TEST_F(ServerExit, BrokerChildTakesItsOwnBranch) {
  std::string p = (dir_ / "cfg.json").string();
  // /bin/false exits at once with status 1, so the broker branch fails.
  write_file(p, R"({"logLevel": "info", "embeddedMqttBrokerProgram": "/bin/false"})");
  auto r = run_server({"--run-embedded-mqtt-broker", "--embedded-mqtt-broker-port", "0"},
                      {"NO_COLOR=1", "PELMORA_CONFIG_FILE=" + p}, cwd());
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
  // The broker branch exits with status 1 and an Error: line, without ever logging that the config
  // was loaded.
  EXPECT_EQ(r.out.find("config loaded"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace pelmora::testing

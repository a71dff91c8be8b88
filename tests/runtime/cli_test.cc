/*
 * Tests Args::parse, which turns an argv into a ParseOutcome saying whether to run, with what exit
 * status and with which parsed values, writing help to one stream and errors to the other. Options
 * not given fall back to PELMORA_ environment variables present at parse time, so values the
 * configuration later loads from .env never reach the parsed arguments. apply_cli_overrides then
 * lays only the values that were given over a loaded configuration. Each test starts with every
 * PELMORA_ variable cleared.
 */
#include "runtime/cli.h"

#include <sstream>

#include <gtest/gtest.h>

#include "config/load.h"
#include "config/test_env.h"

namespace pelmora::runtime {
namespace {

using pelmora::testing::ScopedCwd;
using pelmora::testing::ScopedEnv;
using pelmora::testing::TempDir;
using pelmora::testing::write_file;

struct Parsed {
  ParseOutcome outcome;
  std::string out, err;
};

// The program name is prepended as argv[0]; the pointers stay valid because args is not changed
// after they are taken.
Parsed parse(std::vector<std::string> args) {
  args.insert(args.begin(), "pelmora-server");
  std::vector<const char*> argv;
  for (auto& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  Parsed p{Args::parse(static_cast<int>(argv.size()), argv.data(), out, err), "", ""};
  p.out = out.str();
  p.err = err.str();
  return p;
}

class CliTest : public ::testing::Test {
 protected:
  // Clears the environment's PELMORA_ variables so that none of them leaks into the fallbacks.
  void SetUp() override { env_.clear_prefix("PELMORA_"); }
  ScopedEnv env_;
};

TEST_F(CliTest, RejectedCommandLinesExitWithStatus2) {
  // Ports are accepted only as plain decimal digits up to 65535, so hex, empty, trailing junk,
  // 65536, signs and a leading space are refused, as are unknown or short options, a missing
  // value, a repeated option and a stray argument; each gives status 2, text on err and nothing on
  // out.
  const std::vector<std::vector<std::string>> cases = {
      {"--port", "0x1F90"}, {"--port", ""},      {"--port", "010x"}, {"--port", "65536"}, {"--port", "-1"},
      {"--port", " 80"},    {"--port", "+80"},   {"--bogus"},        {"-p", "80"},        {"--port"},
      {"--port", "1", "--port", "2"},            {"--embedded-mqtt-broker-port", "0x10"},  {"extra"},
  };
  for (const auto& c : cases) {
    auto p = parse(c);
    EXPECT_FALSE(p.outcome.run) << c[0];
    EXPECT_EQ(p.outcome.exit_status, 2) << c[0] << " " << (c.size() > 1 ? c[1] : "");
    EXPECT_FALSE(p.err.empty());
    EXPECT_TRUE(p.out.empty());
  }
}

TEST_F(CliTest, AcceptedValues) {
  // An empty --assets-dir is kept as an empty value rather than treated as absent, and 65535 is
  // the largest port accepted.
  auto p = parse({"--static-dir", "/s", "--assets-dir", "", "--port", "010", "--ws-paths", "/a,/b",
                  "--run-embedded-mqtt-broker", "--embedded-mqtt-broker-port", "65535"});
  ASSERT_TRUE(p.outcome.run) << p.err;
  const Args& a = p.outcome.args;
  EXPECT_EQ(a.static_dir, std::optional<std::string>("/s"));
  EXPECT_EQ(a.assets_dir, std::optional<std::string>(""));
  EXPECT_EQ(a.port, std::optional<uint16_t>(10));  // decimal, not octal
  EXPECT_EQ(a.ws_paths, std::optional<std::string>("/a,/b"));
  EXPECT_TRUE(a.run_embedded_mqtt_broker);
  EXPECT_EQ(a.embedded_mqtt_broker_port, 65535);

  auto none = parse({});
  ASSERT_TRUE(none.outcome.run);
  EXPECT_FALSE(none.outcome.args.static_dir || none.outcome.args.assets_dir || none.outcome.args.port ||
               none.outcome.args.ws_paths);
  EXPECT_FALSE(none.outcome.args.run_embedded_mqtt_broker);
  // Without the flag the broker stays off and its port is 4501.
  EXPECT_EQ(none.outcome.args.embedded_mqtt_broker_port, 4501);
}

TEST_F(CliTest, EnvironmentFallbacks) {
  env_.set("PELMORA_PORT", "9000");
  env_.set("PELMORA_STATIC_DIR", "/env-static");
  env_.set("PELMORA_ASSETS_DIR", "/env-assets");
  env_.set("PELMORA_WS_PATHS", "/env");
  auto p = parse({});
  ASSERT_TRUE(p.outcome.run) << p.err;
  EXPECT_EQ(p.outcome.args.port, std::optional<uint16_t>(9000));
  EXPECT_EQ(p.outcome.args.static_dir, std::optional<std::string>("/env-static"));
  EXPECT_EQ(p.outcome.args.assets_dir, std::optional<std::string>("/env-assets"));
  EXPECT_EQ(p.outcome.args.ws_paths, std::optional<std::string>("/env"));

  p = parse({"--port", "9100"});
  ASSERT_TRUE(p.outcome.run);
  EXPECT_EQ(p.outcome.args.port, std::optional<uint16_t>(9100));

  // A bad variable is refused like a bad argument, with status 2.
  for (const char* bad : {"abc", "0x1F90", "70000"}) {
    env_.set("PELMORA_PORT", bad);
    auto r = parse({});
    EXPECT_FALSE(r.outcome.run) << bad;
    EXPECT_EQ(r.outcome.exit_status, 2) << bad;
  }
  // The command line wins even over a bad variable.
  EXPECT_TRUE(parse({"--port", "1"}).outcome.run);
}

TEST_F(CliTest, DotenvOnlyValuesNeverReachTheCommandLine) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  env_.watch("PELMORA_PORT");
  write_file(dir / ".env", "PELMORA_PORT=9000\nPELMORA_HOST=10.7.7.7\n");
  env_.watch("PELMORA_HOST");
  auto p = parse({});  // parsed before the configuration loads ".env"
  ASSERT_TRUE(p.outcome.run);
  // Loading with no path reads the .env in the temporary working directory, as the getenv check
  // right after confirms.
  auto cfg = config::load_from_path(std::nullopt);
  ASSERT_TRUE(cfg.ok()) << cfg.error().render();
  EXPECT_STREQ(std::getenv("PELMORA_PORT"), "9000");  // it did load
  EXPECT_FALSE(p.outcome.args.port);
  EXPECT_EQ(cfg->host, "10.7.7.7");  // the overrides of the configuration see it
  apply_cli_overrides(*cfg, p.outcome.args);
  // The parsed arguments carry no port, so the configuration's 8080 is left in place.
  EXPECT_EQ(cfg->port, 8080);
}

TEST_F(CliTest, HelpListsTheVisibleOptionsOnly) {
  auto p = parse({"--help"});
  EXPECT_FALSE(p.outcome.run);
  EXPECT_EQ(p.outcome.exit_status, 0);
  EXPECT_TRUE(p.err.empty());
  // Help goes to out with status 0 and lists the four visible options with their descriptions; the
  // embedded broker options and any version option must not appear.
  for (const char* want : {"--static-dir STATIC_DIR", "--assets-dir ASSETS_DIR", "--port PORT", "--ws-paths WS_PATHS",
                           "Путь к статике фронтенда", "Путь к ассетам панели (handsets.json, query-handsets.json)",
                           "Порт HTTP/WS", "Пути WS (CSV)"})
    EXPECT_NE(p.out.find(want), std::string::npos) << want << "\n" << p.out;
  EXPECT_EQ(p.out.find("embedded"), std::string::npos) << p.out;
  EXPECT_EQ(p.out.find("version"), std::string::npos) << p.out;
  EXPECT_EQ(parse({"-h"}).outcome.exit_status, 0);
}

TEST(ApplyCliOverrides, LaysGivenValuesOverTheConfiguration) {
  config::AppConfig cfg = config::AppConfig::defaults();
  cfg.ws_paths = {"/z", "/y"};
  Args none;
  apply_cli_overrides(cfg, none);
  // With nothing given, static_dir stays at the configuration's default and the effective assets
  // dir falls back to it.
  EXPECT_EQ(cfg.static_dir, "/opt/Project/WWW");
  EXPECT_EQ(config::effective_assets_dir(cfg), "/opt/Project/WWW");

  Args blank;
  // A value made only of commas and spaces yields no paths, so the configured list is kept.
  blank.ws_paths = " , ";
  apply_cli_overrides(cfg, blank);
  EXPECT_EQ(cfg.ws_paths, (std::vector<std::string>{"/z", "/y"}));

  Args all;
  all.static_dir = "/s";
  all.assets_dir = "/a";
  all.ws_paths = "/q,/p";
  all.port = 0;
  apply_cli_overrides(cfg, all);
  EXPECT_EQ(cfg.static_dir, "/s");
  EXPECT_EQ(config::effective_assets_dir(cfg), "/a");
  // "/q,/p" ends up as {"/p", "/q"}, so the given paths come out sorted.
  EXPECT_EQ(cfg.ws_paths, (std::vector<std::string>{"/p", "/q"}));
  // A given port of 0 is applied, not taken as absent.
  EXPECT_EQ(cfg.port, 0);
}

}  // namespace
}  // namespace pelmora::runtime

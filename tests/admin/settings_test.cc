// Settings layers: the command line with its environment fallbacks, the
// admin configuration file, and their precedence.
#include <sstream>

#include <gtest/gtest.h>

#include "admin/bootstrap/cli.h"
#include "admin/settings.h"
#include "admin_fixture.h"

namespace pelmora::admin {
namespace {

using namespace pelmora::admin::testing;

// Every variable the parser reads. Each is cleared before and after each test so the outer
// environment cannot affect results.
const char* const kEnvNames[] = {
    "PELMORA_ADMIN_CONFIG_FILE", "PELMORA_ADMIN_HOST", "PELMORA_ADMIN_PORT", "PELMORA_ADMIN_SECRET",
    "PELMORA_ADMIN_SECRET_FILE", "PELMORA_PROJECT_DIR", "PELMORA_CONFIG_PATH", "PELMORA_ADMIN_STATIC_DIR",
    "PELMORA_RESTART_CMD", "PELMORA_ADMIN_ALLOW_PLAINTEXT_PUBLIC_BIND", "PELMORA_ADMIN_ALLOW_INSECURE_NO_AUTH",
    "PELMORA_ADMIN_ALLOW_PUBLIC_NO_AUTH"};

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : kEnvNames) ::unsetenv(n);
  }
  void TearDown() override { SetUp(); }

  // Puts a program name in front as argv[0] and clears both streams. The result is either the
  // parsed arguments or an exit code.
  std::variant<AdminArgs, int> parse(std::vector<std::string> argv) {
    argv.insert(argv.begin(), "pelmora-admin");
    std::vector<const char*> raw;
    for (auto& a : argv) raw.push_back(a.c_str());
    out_.str("");
    err_.str("");
    return parse_admin_args(static_cast<int>(raw.size()), raw.data(), out_, err_);
  }
  AdminArgs parse_ok(std::vector<std::string> argv) {
    auto r = parse(std::move(argv));
    EXPECT_TRUE(std::holds_alternative<AdminArgs>(r)) << err_.str();
    return std::holds_alternative<AdminArgs>(r) ? std::get<AdminArgs>(r) : AdminArgs{};
  }

  std::ostringstream out_, err_;
  TempDir dir_;
};

// The layers are applied in the order defaults, file, then command line. Here the file layer is
// absent and nothing was given, so the built-in values show.
TEST_F(SettingsTest, BuiltInValuesWithNothingGiven) {
  AdminArgs args = parse_ok({});
  EXPECT_EQ(args.config_file, "/etc/pelmora/admin-config.json");
  AdminConfig cfg = default_admin_config(args.config_file);
  apply_file_config(cfg, std::nullopt);
  apply_cli_overrides(cfg, args);
  EXPECT_EQ(cfg.host, "127.0.0.1");
  EXPECT_EQ(cfg.port, 9090);
  EXPECT_EQ(cfg.project_dir, "/opt/Project");
  EXPECT_EQ(cfg.static_dir, "web-settings/dist");
  EXPECT_EQ(cfg.mqtt_host, "127.0.0.1");
  EXPECT_EQ(cfg.mqtt_port, 1883);
  EXPECT_FALSE(cfg.allow_plaintext_public_bind || cfg.allow_insecure_no_auth || cfg.allow_public_no_auth);
}

// The file gives port 8080, the variable 9000, and --port 7000; each later layer wins where it is
// set.
TEST_F(SettingsTest, PortPrecedenceFileThenEnvironmentThenCommandLine) {
  auto file = AdminFileConfig::from_text(R"({"port": 8080, "host": null, "allow_insecure_no_auth": true})");
  ASSERT_TRUE(file.ok());
  ::setenv("PELMORA_ADMIN_PORT", "9000", 1);
  ::setenv("PELMORA_ADMIN_ALLOW_INSECURE_NO_AUTH", "false", 1);
  for (auto [argv, port] : {std::pair{std::vector<std::string>{}, 9000}, {{"--port", "7000"}, 7000}}) {
    AdminArgs args = parse_ok(argv);
    AdminConfig cfg = default_admin_config(args.config_file);
    apply_file_config(cfg, *file);
    apply_cli_overrides(cfg, args);
    EXPECT_EQ(cfg.port, port);
    EXPECT_EQ(cfg.host, "127.0.0.1");         // null counts as absent
    // The file's true stays set even though the variable says false.
    EXPECT_TRUE(cfg.allow_insecure_no_auth);  // the environment cannot switch it off
  }
}

// A variable set to the empty string still yields a present, empty value, while an unset one stays
// absent.
TEST_F(SettingsTest, EmptyVariablesCountAsSet) {
  ::setenv("PELMORA_ADMIN_HOST", "", 1);
  ::setenv("PELMORA_RESTART_CMD", "", 1);
  AdminArgs args = parse_ok({});
  EXPECT_EQ(args.host, std::optional<std::string>(""));
  EXPECT_EQ(args.restart_cmd, std::optional<std::string>(""));
  EXPECT_FALSE(args.project_dir.has_value());
  // The command line wins over the variable.
  EXPECT_EQ(parse_ok({"--host", "::1"}).host, std::optional<std::string>("::1"));
}

// Only the exact words "true" and "false" are accepted. Anything else ends parsing with exit code
// 2 and a message on the error stream.
TEST_F(SettingsTest, SwitchVariablesMustBeExactlyTrueOrFalse) {
  for (const char* bad : {"1", "yes", "TRUE", "", "on"}) {
    ::setenv("PELMORA_ADMIN_ALLOW_PUBLIC_NO_AUTH", bad, 1);
    auto r = parse({});
    ASSERT_TRUE(std::holds_alternative<int>(r)) << bad;
    EXPECT_EQ(std::get<int>(r), 2) << bad;
    EXPECT_FALSE(err_.str().empty());
  }
  ::setenv("PELMORA_ADMIN_ALLOW_PUBLIC_NO_AUTH", "true", 1);
  EXPECT_TRUE(parse_ok({}).allow_public_no_auth);
  ::setenv("PELMORA_ADMIN_ALLOW_PUBLIC_NO_AUTH", "false", 1);
  EXPECT_FALSE(parse_ok({}).allow_public_no_auth);
  EXPECT_TRUE(parse_ok({"--allow-public-no-auth"}).allow_public_no_auth);
}

// An out-of-range, hexadecimal or negative port, an unknown flag, and --version all exit with 2,
// while -h exits with 0. An empty port variable is refused too.
TEST_F(SettingsTest, InvalidCommandLinesAndHelp) {
  for (auto argv : std::vector<std::vector<std::string>>{
           {"--port", "70000"}, {"--port", "0x10"}, {"--port", "-1"}, {"--unknown"}, {"-h"}, {"--version"}}) {
    auto r = parse(argv);
    ASSERT_TRUE(std::holds_alternative<int>(r)) << argv[0];
    EXPECT_EQ(std::get<int>(r), argv[0] == "-h" ? 0 : 2) << argv[0];
  }
  ::setenv("PELMORA_ADMIN_PORT", "", 1);
  EXPECT_TRUE(std::holds_alternative<int>(parse({})));
  ::unsetenv("PELMORA_ADMIN_PORT");

  auto r = parse({"--help"});
  ASSERT_TRUE(std::holds_alternative<int>(r));
  EXPECT_EQ(std::get<int>(r), 0);
  std::string help = out_.str();
  for (const char* want : {"pelmora-admin", "--allow-public-no-auth", "PELMORA_ADMIN_SECRET_FILE",
                           "/etc/pelmora/admin-config.json", "Порт bind (если не задан в конфиге)"})
    EXPECT_NE(help.find(want), std::string::npos) << want;
}

// Keys are case-sensitive. Unknown keys, wrong types, non-integer or out-of-range ports, duplicate
// keys and a non-object root are all refused. Each refusal carries a two-level error chain under
// the same top message.
TEST_F(SettingsTest, AdminFileRefusals) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"Host": "x"})", false},
      {R"({"colour": 1})", false},
      {R"({"port": "8080"})", false},
      {R"({"port": 65536})", false},
      {R"({"port": 8080.0})", false},
      {R"({"host": "a", "host": "b"})", false},
      {R"({"restart_args": ["a", 1]})", false},
      {R"([])", false},
      {R"({"restart_program": "x", "restart_args": ["a", " b "], "mqtt_port": 0})", true},
      {"{}", true},
  };
  for (const auto& c : cases) {
    write_file(dir_.path() / "admin.json", c.text);
    auto r = load_admin_config_from_file(dir_.str("admin.json"));
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), "parse admin config " + dir_.str("admin.json")) << c.text;
      EXPECT_EQ(r.error().chain().size(), 2u);
    }
  }
  // A missing file is not an error: the result is ok and holds no value.
  auto missing = load_admin_config_from_file(dir_.str("none.json"));
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  // A directory has metadata, so it is read and fails.
  std::filesystem::create_directories(dir_.path() / "dir.json");
  auto d = load_admin_config_from_file(dir_.str("dir.json"));
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(), "read admin config " + dir_.str("dir.json"));
  // A byte that is not valid UTF-8 fails at reading, so it is reported as a read error rather than
  // a parse error.
  write_file(dir_.path() / "latin.json", "{\"host\": \"\xE9\"}");
  auto l = load_admin_config_from_file(dir_.str("latin.json"));
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().message(), "read admin config " + dir_.str("latin.json"));
}

}  // namespace
}  // namespace pelmora::admin

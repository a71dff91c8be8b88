/*
 * Tests load_from_path. It picks a config file from an explicit argument, then
 * PELMORA_CONFIG_FILE, then a list of candidate paths. It reads and strictly parses the file,
 * checks the enabled connectors, layers the result over AppConfig defaults and applies PELMORA_
 * environment overrides, loading a .env file first. The LoadTest fixture clears every PELMORA_
 * variable and switches to an empty temporary directory, so relative candidates and the .env
 * lookup see only what each test writes. Errors are checked as chains: a message naming the step
 * and the path, then the cause.
 */
#include "config/load.h"

#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "config/test_env.h"

namespace pelmora::config {
namespace {

using pelmora::testing::ScopedCwd;
using pelmora::testing::ScopedEnv;
using pelmora::testing::TempDir;
using pelmora::testing::write_file;

// A clean environment and an empty working directory for each test.
class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment is cleared before the directory change. Clearing it first means no inherited
    // PELMORA_ variable or .env setting can point the loader elsewhere.
    env_.clear_prefix("PELMORA_");
    cwd_.emplace(dir_.path());
  }
  // Writes the file and points PELMORA_CONFIG_FILE at it.
  std::string use_file(const std::string& content, const std::string& name = "cfg.json") {
    // The returned path is what the expected error messages embed.
    std::string p = (dir_ / name).string();
    write_file(p, content);
    env_.set("PELMORA_CONFIG_FILE", p);
    return p;
  }

  ScopedEnv env_;
  TempDir dir_;
  // cwd_ is an optional so that it can be built in SetUp, after dir_ exists. Members are destroyed
  // in reverse order, so the working directory is restored before dir_ is removed, and the
  // environment is restored last.
  std::optional<ScopedCwd> cwd_;
};

// No file exists and no candidate matches, so the result is the defaults plus the environment
// layer.
TEST_F(LoadTest, NoFileGivesDefaultsPlusEnvironment) {
  env_.set("PELMORA_HOST", "127.0.0.1");
  auto cfg = load_from_path(std::nullopt);
  ASSERT_TRUE(cfg.ok()) << cfg.error().render();
  AppConfig d = AppConfig::defaults();
  EXPECT_EQ(cfg->host, "127.0.0.1");
  EXPECT_EQ(cfg->port, d.port);
  EXPECT_EQ(cfg->ws_paths, d.ws_paths);
  EXPECT_EQ(cfg->log_level, "error");
  EXPECT_EQ(cfg->brain_data.size(), 4u);
}

// Every file key is set. The wsPaths text "/b, /a,/b,," becomes {"/a", "/b"}: split on commas,
// trimmed, empties dropped, deduplicated and sorted, and it wins over wsPath. logLevel is
// lowercased. An empty assetsDir is kept as present but empty. deltaBatchMs accepts the full
// uint64 range, and a heartbeat of 0 is kept.
TEST_F(LoadTest, EveryFileKeyIsApplied) {
  use_file(R"({
    "host": "10.1.2.3", "port": 9001, "staticDir": "/s", "assetsDir": "", "wsPath": "/x", "wsPaths": "/b, /a,/b,,",
    "passcode": "", "logLevel": "DEBUG", "wsSecure": true, "wsSecureRequire": true,
    "identityDocumentPath": "/id.json", "deviceKeyPath": "/k.pem", "enableDeltaBatch": false,
    "deltaBatchMs": 18446744073709551615, "bypassDeltaFilter": true, "heartbeatIntervalMs": 0,
    "statusBroadcastIntervalMs": 2000, "brainId": "bid", "unauthorizedSessionId": "us", "authorizedSessionId": "as",
    "authorizedToken": "tok", "embeddedMqttBrokerPassword": "pw", "embeddedMqttBrokerProgram": "/bin/broker",
    "connectors": []
  })");
  auto cfg = load_from_path(std::nullopt);
  ASSERT_TRUE(cfg.ok()) << cfg.error().render();
  EXPECT_EQ(cfg->host, "10.1.2.3");
  EXPECT_EQ(cfg->port, 9001);
  EXPECT_EQ(cfg->static_dir, "/s");
  EXPECT_EQ(cfg->assets_dir, std::optional<std::string>(""));
  EXPECT_EQ(effective_assets_dir(*cfg), "");
  EXPECT_EQ(cfg->ws_paths, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(cfg->passcode, std::optional<std::string>(""));
  EXPECT_EQ(cfg->log_level, "debug");
  EXPECT_TRUE(cfg->ws_secure_enabled);
  EXPECT_TRUE(cfg->ws_secure_require);
  EXPECT_EQ(cfg->identity_document_path, "/id.json");
  EXPECT_EQ(cfg->device_key_path, "/k.pem");
  EXPECT_FALSE(cfg->enable_delta_batch);
  EXPECT_EQ(cfg->delta_batch_ms, UINT64_MAX);
  EXPECT_TRUE(cfg->bypass_delta_filter);
  EXPECT_EQ(cfg->heartbeat_interval_ms, 0u);
  EXPECT_EQ(cfg->status_interval_ms, 2000u);
  EXPECT_EQ(cfg->embedded_mqtt_broker_password, "pw");
  EXPECT_EQ(cfg->embedded_mqtt_broker_program, "/bin/broker");
  // Brain answers follow the file's brain settings.
  auto ok = cfg->brain_data_response("passcode_auth_msg", std::nullopt);
  ASSERT_TRUE(ok);
  EXPECT_EQ(json::dump(*ok), R"({"brain_id":"bid","session_id":"as","token":"tok","type":"authorized_message"})");
  EXPECT_EQ(cfg->brain_data.at("passcode_auth_msg")["session_id"], "us");
}

TEST_F(LoadTest, NullKeysCountAsAbsent) {
  use_file(R"({"host": null, "port": null, "wsPaths": null, "assetsDir": null, "passcode": null})");
  auto cfg = load_from_path(std::nullopt);
  ASSERT_TRUE(cfg.ok()) << cfg.error().render();
  EXPECT_EQ(cfg->host, "0.0.0.0");
  EXPECT_EQ(cfg->port, 8080);
  EXPECT_FALSE(cfg->assets_dir);
  EXPECT_FALSE(cfg->passcode);
}

TEST_F(LoadTest, RejectedFilesGiveTheParseChainWithOneCause) {
  struct Case {
    const char* text;
    const char* cause_start;
  };
  const Case cases[] = {
      {R"({"Host": "x"})", "unknown field `Host`"},
      {R"({"host": "a", "host": "b"})", "duplicate key `host`"},
      {R"({"port": 70000})", "invalid value: integer out of range"},
      {R"({"port": -1})", "invalid value: negative integer"},
      {R"({"port": 8080.0})", "invalid type: float"},
      {R"({"port": "8080"})", "invalid type: string"},
      {R"({"deltaBatchMs": 5.5})", "invalid type: float"},
      {R"({"deltaBatchMs": 18446744073709551616})", "invalid type: float"},
      {R"({"wsPaths": ["/a"]})", "invalid type: array"},
      {R"({"wsSecure": "true"})", "invalid type: string"},
      {R"({"connectors": null})", "invalid type: null"},
      {R"({"connectors": {}})", "invalid type: object"},
      {R"({"connectors": [{"type": "tcp"}]})", "connectors[0]: missing field `id`"},
      {R"({"connectors": [{"id": "a"}]})", "connectors[0]: missing field `type`"},
      {R"({"connectors": [{"id": "a", "type": "tcp", "enabled": null}]})", "connectors[0]: invalid type: null"},
      {R"({"connectors": [{"id": "a", "type": "tcp", "ttl": 1}]})", "connectors[0]: unknown field `ttl`"},
      {R"({"connectors": ["tcp"]})", "connectors[0]: invalid type: string"},
      {R"([])", "invalid type: array"},
      {R"(null)", "invalid type: null"},
      {R"({} {})", "syntax error at line 1"},
      {"{\n  \"port\": 1,\n}", "syntax error at line 3"},
      {"", "unexpected end of input"},
  };
  for (const auto& c : cases) {
    std::string p = use_file(c.text);
    auto cfg = load_from_path(std::nullopt);
    ASSERT_FALSE(cfg.ok()) << c.text;
    const auto& chain = cfg.error().chain();
    ASSERT_EQ(chain.size(), 2u) << cfg.error().render();
    EXPECT_EQ(chain[0], "parse config file " + p);
    EXPECT_EQ(chain[1].rfind(c.cause_start, 0), 0u) << c.text << " gave: " << chain[1];
  }
}

// Parse errors must not quote the file's text, so values such as passcodes in a malformed file
// never reach the rendered message.
TEST_F(LoadTest, ParseErrorsNeverEchoTheFileText) {
  std::string p = use_file(R"({"passcode": "hunter2-secret", "embeddedMqttBrokerPassword": "pw-secret" oops})");
  auto cfg = load_from_path(std::nullopt);
  ASSERT_FALSE(cfg.ok());
  std::string shown = cfg.error().render();
  EXPECT_EQ(shown.find("hunter2"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("pw-secret"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("oops"), std::string::npos) << shown;
}

TEST_F(LoadTest, ReadErrors) {
  std::filesystem::create_directory(dir_ / "adir");
  std::string d = (dir_ / "adir").string();
  env_.set("PELMORA_CONFIG_FILE", d);
  auto cfg = load_from_path(std::nullopt);
  ASSERT_FALSE(cfg.ok());
  // Read failures pair "read config file <path>" with the OS error text and its errno.
  EXPECT_EQ(cfg.error().chain(), (std::vector<std::string>{"read config file " + d, "Is a directory (os error 21)"}));

  // Content that is not valid UTF-8 fails at the read step, not the parse step, since the top
  // message is the read one.
  std::string p = use_file("{\"host\": \"\xff\"}");
  cfg = load_from_path(std::nullopt);
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message(), "read config file " + p);

  // A FIFO without a writer is an error, not a stalled start-up.
  std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  env_.set("PELMORA_CONFIG_FILE", fifo);
  // Only failure is checked here, not the message.
  EXPECT_FALSE(load_from_path(std::nullopt).ok());

  if (::geteuid() != 0) {  // root reads anything
    // Permission mode 0 removes every access bit, so a non-root open fails with EACCES, which is
    // errno 13.
    p = use_file("{}");
    ::chmod(p.c_str(), 0);
    cfg = load_from_path(std::nullopt);
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().chain(), (std::vector<std::string>{"read config file " + p, "Permission denied (os error 13)"}));
  }
}

// A path named explicitly must exist, unlike the candidates, which are simply skipped when
// missing.
TEST_F(LoadTest, ExplicitPathsMustExist) {
  env_.set("PELMORA_CONFIG_FILE", "/nonexistent/pelmora.json");
  auto cfg = load_from_path(std::nullopt);
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().chain(), std::vector<std::string>{"config file /nonexistent/pelmora.json does not exist"});

  // Empty names nothing; the candidates are not tried.
  write_file(dir_ / "config/default.json", "{}");
  env_.set("PELMORA_CONFIG_FILE", "");
  cfg = load_from_path(std::nullopt);
  ASSERT_FALSE(cfg.ok());
  // The empty path leaves two spaces in the message. config/default.json exists but is not used,
  // because a set variable, even an empty one, stops the candidate search.
  EXPECT_EQ(cfg.error().chain(), std::vector<std::string>{"config file  does not exist"});

  // The variable is taken unchanged, not trimmed.
  write_file(dir_ / "x.json", "{}");
  env_.set("PELMORA_CONFIG_FILE", " x.json");
  EXPECT_FALSE(resolve_runtime_config_path(std::nullopt).ok());

  // An explicit path wins over the variable.
  auto r = resolve_runtime_config_path(std::string("x.json"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->path, "x.json");
  EXPECT_TRUE(r->exists);
  EXPECT_EQ(load_from_path(std::string("missing.json")).error().message(), "config file missing.json does not exist");
}

// resolve_from_candidates returns the first candidate that exists. If none exists, it returns the
// first candidate with exists set to false. A directory counts as existing.
TEST_F(LoadTest, CandidatesAreTriedInOrder) {
  const std::string_view list[] = {"first/config.json", "config/pelmora.conf.json", "config/default.json"};
  auto none = resolve_from_candidates(list);
  EXPECT_EQ(none.path, "first/config.json");
  EXPECT_FALSE(none.exists);

  write_file(dir_ / "config/default.json", "{\"port\": 1}");
  EXPECT_EQ(resolve_from_candidates(list).path, "config/default.json");
  write_file(dir_ / "config/pelmora.conf.json", "{\"port\": 2}");
  EXPECT_EQ(resolve_from_candidates(list).path, "config/pelmora.conf.json");
  std::filesystem::create_directories(dir_ / "first/config.json");  // a directory counts
  auto dir = resolve_from_candidates(list);
  EXPECT_EQ(dir.path, "first/config.json");
  EXPECT_TRUE(dir.exists);

  // The real list, relative candidates against the working directory.
  auto cfg = load_from_path(std::nullopt);
  ASSERT_TRUE(cfg.ok()) << cfg.error().render();
  EXPECT_EQ(cfg->port, 2);
}

TEST_F(LoadTest, MissingCandidateIsSkippedWithoutTouchingTheFileSystem) {
  // A resolved path marked as missing gives success with no value and is never opened.
  auto r = load_root_config_from_resolved({"/nonexistent/c.json", false});
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value());
}

// A disabled entry is not validated, even with an unsupported type and a non-object options value.
TEST_F(LoadTest, EnabledConnectorEntriesAreValidated) {
  std::string p = use_file(R"({"connectors": [{"id": "x", "type": "serial", "enabled": false, "options": 5}]})");
  auto cfg = load_from_path(std::nullopt);
  EXPECT_TRUE(cfg.ok()) << cfg.error().render();

  // An enabled unsupported entry gives a two-entry chain. The qos case gives three entries: the
  // file context, the connector message, and the parser's cause.
  p = use_file(R"({"connectors": [{"id": "ok", "type": "tcp", "options": {}},
                                  {"id": "x", "type": "serial", "enabled": true}]})");
  cfg = load_from_path(std::nullopt);
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().chain(), (std::vector<std::string>{"validate config file " + p,
                                                           "unsupported connector type `serial` for connector `x`"}));

  p = use_file(R"({"connectors": [{"id": "m", "type": "mqtt", "options": {"qos": 300}}]})");
  cfg = load_from_path(std::nullopt);
  ASSERT_FALSE(cfg.ok());
  ASSERT_EQ(cfg.error().chain().size(), 3u) << cfg.error().render();
  EXPECT_EQ(cfg.error().chain()[0], "validate config file " + p);
  EXPECT_EQ(cfg.error().chain()[1], "invalid mqtt connector options for `m`");
}

// Order of layers: defaults, then the file, then the environment. Environment values override host
// and the token, and the token is trimmed. A malformed number in the environment is ignored, so
// the file's value stays. PELMORA_PORT does not replace a port set in the file.
TEST_F(LoadTest, LayersApplyInOrder) {
  use_file(R"({"host": "10.0.0.1", "logLevel": "warn", "deltaBatchMs": 7, "brainId": "file-brain", "port": 9000})");
  env_.set("PELMORA_HOST", "10.0.0.2");
  env_.set("PELMORA_DELTA_BATCH_MS", "20ms");  // malformed: the file's value stays
  env_.set("PELMORA_AUTHORIZED_TOKEN", " env-token ");
  env_.set("PELMORA_PORT", "1234");  // a command-line fallback, not an override
  auto cfg = load_from_path(std::nullopt);
  ASSERT_TRUE(cfg.ok()) << cfg.error().render();
  EXPECT_EQ(cfg->host, "10.0.0.2");
  EXPECT_EQ(cfg->log_level, "warn");
  EXPECT_EQ(cfg->delta_batch_ms, 7u);
  EXPECT_EQ(cfg->port, 9000);
  auto ok = cfg->brain_data_response("passcode_auth_msg", std::nullopt);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["brain_id"], "file-brain");
  EXPECT_EQ((*ok)["token"], "env-token");

  // A host made only of white space counts as unset, so the file's host comes back.
  env_.set("PELMORA_HOST", " \t ");
  cfg = load_from_path(std::nullopt);
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->host, "10.0.0.1");
}

// The .env file is loaded before the config path is resolved, so the PELMORA_CONFIG_FILE it sets
// selects real.json. The process value of PELMORA_HOST beats the one in .env, and the level from
// .env is lowercased like any environment value. watch registers the variables that .env will set,
// so they are removed afterwards.
TEST_F(LoadTest, DotenvIsLoadedFirstAndNeverReplacesTheEnvironment) {
  write_file(dir_ / "real.json", R"({"port": 7001})");
  env_.watch("PELMORA_CONFIG_FILE");
  env_.watch("PELMORA_LOG_LEVEL");
  env_.set("PELMORA_HOST", "10.9.9.9");
  write_file(dir_ / ".env", "PELMORA_CONFIG_FILE=" + (dir_ / "real.json").string() +
                                "\nPELMORA_HOST=10.8.8.8\nPELMORA_LOG_LEVEL=Info\n");
  auto cfg = load_from_path(std::nullopt);
  ASSERT_TRUE(cfg.ok()) << cfg.error().render();
  EXPECT_EQ(cfg->port, 7001);
  EXPECT_EQ(cfg->host, "10.9.9.9");
  EXPECT_EQ(cfg->log_level, "info");
}

// parse_ws_paths splits on commas, trims, drops empty parts, deduplicates and sorts by byte. If
// nothing is left, the fallback is returned as given, or an empty list when there is none. For
// "ws,/ws", "/" is byte 0x2F and "w" is 0x77, so "/ws" sorts first.
TEST(ParseWsPaths, Table) {
  using V = std::vector<std::string>;
  struct Case {
    const char* text;
    std::optional<V> fallback;
    V want;
  };
  const Case cases[] = {
      {"/b, /a,/b,,", std::nullopt, {"/a", "/b"}},
      {" , ", V{"/keep", "/a"}, {"/keep", "/a"}},  // fallback unchanged, not sorted
      {"", V{"/z"}, {"/z"}},
      {"", std::nullopt, {}},
      {"/y", V{"/x"}, {"/y"}},
      {"ws,/ws", std::nullopt, {"/ws", "ws"}},  // no leading "/" required; byte order
      {"\u00a0/n\u3000", std::nullopt, {"/n"}},  // Unicode white space trimmed
      {"/a b", std::nullopt, {"/a b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ws_paths(c.text, c.fallback), c.want) << c.text;
}

// A non-empty wsPaths wins over wsPath. When wsPaths yields nothing, wsPath becomes the single
// path.
TEST(ParseWsPaths, FileKeysCombine) {
  AppConfig cfg = AppConfig::defaults();
  RootConfig r;
  r.ws_path = "/x";
  r.ws_paths = "/y";
  apply_root_config(cfg, std::move(r));
  EXPECT_EQ(cfg.ws_paths, std::vector<std::string>{"/y"});

  RootConfig keep;
  keep.ws_path = "/x";
  keep.ws_paths = " , ";
  apply_root_config(cfg, std::move(keep));
  EXPECT_EQ(cfg.ws_paths, std::vector<std::string>{"/x"});
}

// Each case gets its own ScopedEnv and starts from the defaults, with ws_secure_enabled false and
// delta_batch_ms 99 so that any change is visible. A nullptr want means the value is rejected and
// the field keeps its base value. Booleans take trimmed, case-insensitive words such as yes, on, 1
// or off, and reject "enabled" or "2". Numbers allow a leading "+" and surrounding white space
// across the full uint64 range. Overflow, negative numbers, unit suffixes, inner spaces and
// decimals are rejected. Strings are trimmed, including Unicode spaces, and an empty value is
// ignored.
TEST(EnvOverrides, Kinds) {
  struct Case {
    const char* var;
    const char* value;
    std::function<std::string(const AppConfig&)> field;
    const char* want;  // nullptr: unchanged from the base
  };
  // Each helper turns a pointer to a member into a function that renders that field as a string,
  // so one table can cover bool, uint64 and string fields.
  auto b = [](bool AppConfig::*f) { return [f](const AppConfig& c) { return std::string(c.*f ? "true" : "false"); }; };
  auto u = [](uint64_t AppConfig::*f) { return [f](const AppConfig& c) { return std::to_string(c.*f); }; };
  auto s = [](std::string AppConfig::*f) { return [f](const AppConfig& c) { return c.*f; }; };
  const Case cases[] = {
      {"PELMORA_ENABLE_DELTA_BATCH", " OFF ", b(&AppConfig::enable_delta_batch), "false"},
      {"PELMORA_ENABLE_DELTA_BATCH", "enabled", b(&AppConfig::enable_delta_batch), nullptr},
      {"PELMORA_WS_SECURE", "Yes", b(&AppConfig::ws_secure_enabled), "true"},
      {"PELMORA_WS_SECURE", "1", b(&AppConfig::ws_secure_enabled), "true"},
      {"PELMORA_WS_SECURE_REQUIRE", "on", b(&AppConfig::ws_secure_require), "true"},
      {"PELMORA_BYPASS_DELTA_FILTER", "TRUE", b(&AppConfig::bypass_delta_filter), "true"},
      {"PELMORA_BYPASS_DELTA_FILTER", "2", b(&AppConfig::bypass_delta_filter), nullptr},
      {"PELMORA_DELTA_BATCH_MS", "+20", u(&AppConfig::delta_batch_ms), "20"},
      {"PELMORA_DELTA_BATCH_MS", "0", u(&AppConfig::delta_batch_ms), "0"},
      {"PELMORA_DELTA_BATCH_MS", " 18446744073709551615 ", u(&AppConfig::delta_batch_ms), "18446744073709551615"},
      {"PELMORA_DELTA_BATCH_MS", "18446744073709551616", u(&AppConfig::delta_batch_ms), nullptr},
      {"PELMORA_DELTA_BATCH_MS", "-1", u(&AppConfig::delta_batch_ms), nullptr},
      {"PELMORA_DELTA_BATCH_MS", "20ms", u(&AppConfig::delta_batch_ms), nullptr},
      {"PELMORA_DELTA_BATCH_MS", "+", u(&AppConfig::delta_batch_ms), nullptr},
      {"PELMORA_DELTA_BATCH_MS", "1 0", u(&AppConfig::delta_batch_ms), nullptr},
      {"PELMORA_DELTA_BATCH_MS", "1.5", u(&AppConfig::delta_batch_ms), nullptr},
      {"PELMORA_HEARTBEAT_INTERVAL_MS", "5000", u(&AppConfig::heartbeat_interval_ms), "5000"},
      {"PELMORA_STATUS_INTERVAL_MS", "1000", u(&AppConfig::status_interval_ms), "1000"},
      {"PELMORA_LOG_LEVEL", "  Info  ", s(&AppConfig::log_level), "info"},
      {"PELMORA_HOST", "\u00a0::1\u2003", s(&AppConfig::host), "::1"},
      {"PELMORA_HOST", "", s(&AppConfig::host), nullptr},
      {"PELMORA_HOST", "\xff", s(&AppConfig::host), nullptr},  // not UTF-8
      {"PELMORA_DEVICE_KEY_PATH", "/K", s(&AppConfig::device_key_path), "/K"},
      {"PELMORA_IDENTITY_DOCUMENT_PATH", "/I", s(&AppConfig::identity_document_path), "/I"},
      {"PELMORA_BRAIN_ID", "BR", s(&AppConfig::brain_id), "BR"},
      {"PELMORA_UNAUTHORIZED_SESSION_ID", "U", s(&AppConfig::unauthorized_session_id), "U"},
      {"PELMORA_AUTHORIZED_SESSION_ID", "A", s(&AppConfig::authorized_session_id), "A"},
      {"PELMORA_AUTHORIZED_TOKEN", "T", s(&AppConfig::authorized_token), "T"},
      {"PELMORA_EMBEDDED_MQTT_BROKER_PASSWORD", "Pw", s(&AppConfig::embedded_mqtt_broker_password), "Pw"},
      {"PELMORA_EMBEDDED_MQTT_BROKER_PROGRAM", "/m", s(&AppConfig::embedded_mqtt_broker_program), "/m"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    env.clear_prefix("PELMORA_");
    AppConfig base = AppConfig::defaults();
    base.ws_secure_enabled = false;
    base.delta_batch_ms = 99;
    AppConfig cfg = base;
    env.set(c.var, c.value);
    apply_env_overrides(cfg);
    EXPECT_EQ(c.field(cfg), c.want ? std::string(c.want) : c.field(base)) << c.var << "=" << c.value;
  }
}

}  // namespace
}  // namespace pelmora::config

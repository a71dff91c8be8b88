// Start-up checks: loopback and security posture, legacy restart strings,
// configured paths against the located gateway file, and where the admin
// secret comes from (and when it is written back as a hash).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "admin/auth/bcrypt.h"
#include "admin/bootstrap/bootstrap.h"
#include "admin_fixture.h"
#include "common/json.h"

namespace pelmora::admin {
namespace {

using namespace pelmora::admin::testing;

// Surrounding spaces are ignored, "localhost" matches in any case, an IPv6 address matches with or
// without brackets, and every 127.x.y.z address counts. Wildcards, the IPv4-mapped form, names and
// the empty string do not.
TEST(LoopbackTest, Hosts) {
  struct Case {
    std::string host;
    bool loopback;
  } cases[] = {
      {"localhost", true}, {"LocalHost", true}, {"  127.8.9.10  ", true}, {"[::1]", true}, {"::1", true},
      {"127.0.0.1", true}, {"0.0.0.0", false},  {"::", false},            {"::ffff:127.0.0.1", false},
      {"example", false},  {"", false},         {"128.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_host(c.host), c.loopback) << "'" << c.host << "'";
}

// The table shows the order of the rules. Loopback without a secret needs insecure mode. A public
// host with a secret needs the plaintext flag. A public host without a secret, even with the
// plaintext and insecure flags, also needs the public no-auth flag. An empty host counts as
// public.
TEST(SecurityPostureTest, RulesInOrder) {
  const std::string kBind =
      "admin bind must stay on loopback unless PELMORA_ADMIN_ALLOW_PLAINTEXT_PUBLIC_BIND is set explicitly";
  const std::string kSecret =
      "admin_secret is required; set PELMORA_ADMIN_SECRET or explicitly allow insecure no-auth mode";
  const std::string kPublic =
      "unauthenticated admin bind must stay on loopback; set PELMORA_ADMIN_ALLOW_PUBLIC_NO_AUTH to override";
  struct Case {
    std::string host;
    bool secret, plaintext, insecure, pub;
    std::string error;
  } cases[] = {
      {"127.0.0.1", false, false, false, false, kSecret},
      {"127.0.0.1", false, false, true, false, ""},
      {"0.0.0.0", true, false, false, false, kBind},
      {"0.0.0.0", true, true, false, false, ""},
      {"0.0.0.0", false, true, true, false, kPublic},
      {"0.0.0.0", false, true, true, true, ""},
      {"", true, false, false, false, kBind},
  };
  for (const auto& c : cases) {
    AdminConfig cfg;
    cfg.host = c.host;
    // Any non-empty value counts as a configured secret here; the posture check does not read the
    // hash itself.
    if (c.secret) cfg.admin_secret_hash = "$2b$04$x";
    cfg.allow_plaintext_public_bind = c.plaintext;
    cfg.allow_insecure_no_auth = c.insecure;
    cfg.allow_public_no_auth = c.pub;
    Status st = validate_security_posture(cfg);
    EXPECT_EQ(st.ok() ? std::string() : st.error().message(), c.error) << c.host;
  }
}

// The string is split on runs of whitespace, which includes tabs and the escaped byte sequence
// here, and quotes are not interpreted ("'x" and "y'" stay separate words). Parentheses, quotes,
// backslashes, * and # are accepted; &&, >, |, $ and newlines are refused.
TEST(LegacyRestartTest, Strings) {
  const std::string kMeta =
      "legacy restart_cmd contains shell metacharacters; use restart_program + restart_args instead";
  struct Case {
    std::string text;
    std::string program;
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {"systemctl restart pelmora-server", "systemctl", {"restart", "pelmora-server"}, ""},
      {"sh -c 'x y'", "sh", {"-c", "'x", "y'"}, ""},
      {"a\tb  c\xE2\x80\x83" "d", "a", {"b", "c", "d"}, ""},
      {"  prog  ", "prog", {}, ""},
      {"a(b) \"c\" \\d * #", "a(b)", {"\"c\"", "\\d", "*", "#"}, ""},
      {"a && b", "", {}, kMeta},
      {"a > log", "", {}, kMeta},
      {"a | b", "", {}, kMeta},
      {"echo $HOME", "", {}, kMeta},
      {"a\nb", "", {}, kMeta},
      {"   ", "", {}, "restart command cannot be empty"},
      {std::string("prog a\0b", 8), "", {}, "restart command contains a NUL character"},
  };
  for (const auto& c : cases) {
    auto r = parse_legacy_restart_command(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(r->program, c.program);
    EXPECT_EQ(r->args, c.args);
  }
  // display joins the program and its arguments with single spaces.
  EXPECT_EQ(parse_legacy_restart_command("systemctl restart pelmora-server")->display(),
            "systemctl restart pelmora-server");
}

// Paths are compared lexically. Repeated slashes, "." parts inside the path and a trailing slash
// are ignored, but ".." is not resolved, a leading "./" still differs from no prefix, and relative
// never equals absolute.
TEST(ConfigPathTest, ComparedByComponents) {
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {"/etc/pelmora//config.json", "/etc/pelmora/config.json", true},
      {"/etc/pelmora/./config.json", "/etc/pelmora/config.json", true},
      {"/etc/pelmora/config.json/", "/etc/pelmora/config.json", true},
      {"./config/default.json", "config/default.json", false},
      {"config/./default.json", "config/default.json", true},
      {"/etc/pelmora/../pelmora/config.json", "/etc/pelmora/config.json", false},
      {"etc/pelmora/config.json", "/etc/pelmora/config.json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_config_path(c.a, c.b), c.same) << c.a;
}

class BuildStateTest : public ::testing::Test {
 protected:
  // Clears the variables that build_state reads so the caller's environment cannot change the
  // results. The gateway file is valid, and admin.json is named but not yet created.
  void SetUp() override {
    for (const char* n : {"PELMORA_ADMIN_SECRET", "PELMORA_ADMIN_SECRET_FILE", "PELMORA_RESTART_CMD",
                          "PELMORA_CONFIG_PATH", "PELMORA_ADMIN_HOST"})
      ::unsetenv(n);
    write_file(dir_.path() / "gw.json", R"({"port": 8081})");
    ::setenv("PELMORA_CONFIG_FILE", dir_.str("gw.json").c_str(), 1);
    args_.config_file = dir_.str("admin.json");
  }
  void TearDown() override { ::unsetenv("PELMORA_CONFIG_FILE"); }

  Result<AppState> build() { return build_state(args_, pools_, io_.get_executor()); }
  std::string error_of(Result<AppState> r) { return r.ok() ? "<ok>" : r.error().message(); }

  TempDir dir_;
  AdminArgs args_;
  boost::asio::io_context io_;
  std::shared_ptr<BlockingPools> pools_ = std::make_shared<BlockingPools>(1, 1);
};

TEST_F(BuildStateTest, SecretFromFileIsWrittenBackAsHash) {
  // The file starts at mode 0644 with a plaintext secret among four keys.
  write_file(dir_.path() / "admin.json", R"({"restart_args": ["z", "y"], "mqtt_port": 1884, "admin_secret": "plain-pw", "allow_insecure_no_auth": false})", 0644);
  auto state = build();
  ASSERT_TRUE(state.ok()) << state.error().render();
  std::string text = read_file(dir_.path() / "admin.json");
  auto doc = json::parse(text).value();
  std::string hash = doc["admin_secret"].get<std::string>();
  // A bcrypt hash at cost 12 is 60 characters long and starts with "$2b$12$".
  EXPECT_EQ(hash.size(), 60u);
  EXPECT_EQ(hash.rfind("$2b$12$", 0), 0u);
  EXPECT_EQ(*state->config->admin_secret_hash, hash);
  EXPECT_TRUE(password_matches(hash, "plain-pw"));
  EXPECT_EQ(doc["restart_args"], json::Json::array({"z", "y"}));
  EXPECT_EQ(doc["mqtt_port"], 1884);
  // Only the secret's value changes. The keys come back sorted (admin_secret,
  // allow_insecure_no_auth, mqtt_port, restart_args) with two-space indentation and a final
  // newline.
  EXPECT_EQ(doc.size(), 4u);
  EXPECT_LT(text.find("\"admin_secret\""), text.find("\"allow_insecure_no_auth\""));
  EXPECT_LT(text.find("\"mqtt_port\""), text.find("\"restart_args\""));
  EXPECT_NE(text.find("\n  \"admin_secret\": "), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  struct stat st {};
  ASSERT_EQ(::stat(dir_.str("admin.json").c_str(), &st), 0);
  // The rewritten file is readable only by its owner, even though it started at 0644.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(state->config->config_path, dir_.str("gw.json"));

  // The next start finds the hash and keeps it.
  auto again = build();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again->config->admin_secret_hash, hash);
  // An existing hash is not rehashed or rewritten, so the file stays byte for byte the same.
  EXPECT_EQ(read_file(dir_.path() / "admin.json"), text);
}

TEST_F(BuildStateTest, CommandLineSecretWinsAndFileStaysUntouched) {
  const std::string original = R"({"admin_secret": "file-pw"})";
  write_file(dir_.path() / "admin.json", original);
  // The command-line secret is trimmed before hashing, so "cli-pw" matches, and it is never
  // written into admin.json.
  args_.admin_secret = "  cli-pw  ";
  auto state = build();
  ASSERT_TRUE(state.ok()) << state.error().render();
  EXPECT_EQ(read_file(dir_.path() / "admin.json"), original);
  EXPECT_TRUE(password_matches(*state->config->admin_secret_hash, "cli-pw"));

  // A blank value falls through to the secret file.
  args_.admin_secret = "   ";
  // The secret file's surrounding spaces and newlines are trimmed, so "from-file" is what gets
  // hashed.
  write_file(dir_.path() / "secret.txt", "\n from-file \n");
  args_.admin_secret_file = dir_.str("secret.txt");
  write_file(dir_.path() / "admin.json", R"({"allow_insecure_no_auth": true})");
  auto from_file = build();
  ASSERT_TRUE(from_file.ok()) << from_file.error().render();
  EXPECT_TRUE(password_matches(*from_file->config->admin_secret_hash, "from-file"));
}

TEST_F(BuildStateTest, BcryptHashesPassUnchangedAndShortSecretsAreHashed) {
  std::string hash = bcrypt_hash("x", 4).value();
  // A "$2y$" hash passes through unchanged, as the check below shows.
  std::string y_hash = "$2y$" + hash.substr(4);
  args_.admin_secret = y_hash;
  auto state = build();
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(*state->config->admin_secret_hash, y_hash);
  // "$2b" is too short to be a hash, so it is treated as a password and hashed at cost 12.
  args_.admin_secret = "$2b";
  auto hashed = build();
  ASSERT_TRUE(hashed.ok());
  EXPECT_EQ(hashed->config->admin_secret_hash->rfind("$2b$12$", 0), 0u);
}

TEST_F(BuildStateTest, StartUpFailures) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"no secret", [] {}, "admin_secret is required; set PELMORA_ADMIN_SECRET or explicitly allow insecure no-auth mode"},
      {"missing secret file in the admin file",
       [&] {
         args_.admin_secret = "pw";
         // The secret-file path is trimmed before it is read, since the message shows it without
         // the spaces.
         write_file(dir_.path() / "admin.json", R"({"admin_secret_file": " )" + dir_.str("nope") + R"( "})");
       },
       "read admin secret file " + dir_.str("nope")},
      {"empty restart variable",
       [&] {
         args_.admin_secret = "pw";
         // An engaged but empty command-line command is checked even though the file names a
         // program.
         args_.restart_cmd = "";
         write_file(dir_.path() / "admin.json", R"({"restart_program": "/bin/true"})");
       },
       "restart command cannot be empty"},
      {"NUL in a restart argument",
       [&] {
         args_.admin_secret = "pw";
         write_file(dir_.path() / "admin.json", R"({"restart_program": "/bin/true", "restart_args": ["a\u0000b"]})");
       },
       "restart command contains a NUL character"},
      {"admin config_path elsewhere",
       [&] {
         args_.admin_secret = "pw";
         write_file(dir_.path() / "admin.json", R"({"config_path": "/other.json"})");
       },
       "admin config_path /other.json must match runtime config path " + dir_.str("gw.json")},
      {"cli config_path elsewhere",
       [&] {
         args_.admin_secret = "pw";
         args_.config_path = "/other.json";
       },
       "CLI config_path /other.json must match runtime config path " + dir_.str("gw.json")},
      {"missing gateway file",
       [&] {
         args_.admin_secret = "pw";
         ::setenv("PELMORA_CONFIG_FILE", dir_.str("missing.json").c_str(), 1);
       },
       "config file " + dir_.str("missing.json") + " does not exist"},
      {"invalid gateway file",
       [&] {
         args_.admin_secret = "pw";
         // The unknown key makes the gateway file fail to parse, which shows it is parsed
         // strictly.
         write_file(dir_.path() / "gw.json", R"({"bogus": 1})");
       },
       "parse config file " + dir_.str("gw.json")},
      {"public bind",
       [&] {
         args_.admin_secret = "pw";
         args_.host = "0.0.0.0";
       },
       "admin bind must stay on loopback unless PELMORA_ADMIN_ALLOW_PLAINTEXT_PUBLIC_BIND is set explicitly"},
  };
  for (auto& c : cases) {
    // SetUp runs again because earlier cases rewrite gw.json or point PELMORA_CONFIG_FILE
    // elsewhere. The arguments and admin.json are reset so each case starts from the same state.
    SetUp();
    args_ = AdminArgs{};
    args_.config_file = dir_.str("admin.json");
    std::filesystem::remove(dir_.path() / "admin.json");
    c.arrange();
    EXPECT_EQ(error_of(build()), c.error) << c.name;
  }
}

TEST_F(BuildStateTest, RestartCommandSources) {
  // The secret is already in bcrypt form, so each build passes it through instead of hashing it.
  args_.admin_secret = "$2b$04$abcdefghijklmnopqrstuuQ1x3zv0Xq0vYt0dJ8nB2m8ZlVbbi3y";
  struct Case {
    std::string file;
    std::optional<std::string> cli;
    std::optional<std::string> display;
  } cases[] = {
      {R"({"restart_program": " /bin/prog ", "restart_args": [" a ", ""], "restart_cmd": "x y"})", std::nullopt,
       "/bin/prog  a  "},
      {R"({"restart_program": "  ", "restart_cmd": "x  y"})", std::nullopt, "x y"},
      {R"({"restart_args": ["a"]})", std::nullopt, std::nullopt},
      {R"({"restart_program": "/bin/prog"})", "cli one", "cli one"},
  };
  for (const auto& c : cases) {
    // In the first case the program is trimmed but its arguments, even empty ones, are kept and
    // joined with single spaces, which gives "/bin/prog  a  ", and restart_cmd is ignored. A blank
    // program falls back to restart_cmd, parsed as a legacy string ("x  y" becomes "x y").
    // Arguments without a program give no command. A command-line command beats the file's
    // program.
    write_file(dir_.path() / "admin.json", c.file);
    args_.restart_cmd = c.cli;
    auto state = build();
    ASSERT_TRUE(state.ok()) << state.error().render();
    EXPECT_EQ(state->config->restart_command_display, c.display) << c.file;
  }
}

}  // namespace
}  // namespace pelmora::admin

// System and configuration routes over a real listener: info, restart
// (commands are small scripts written by the test), gateway configuration
// replacement with validation, restart and rollback, and the admin secret.
#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "admin/auth/bcrypt.h"
#include "admin/restart_runner.h"
#include "admin_fixture.h"
#include "common/json.h"
#include "testing/spawn.h"

namespace pelmora::admin {
namespace {

using namespace pelmora::admin::testing;
using Verb = boost::beast::http::verb;

// The body every 500 answer is rendered as, so tests can check that failing routes send the client
// no detail such as paths or exit codes.
const std::string kHidden = R"({"error":"internal server error"})";

// Gives each test its own temporary directory. Every path the admin service uses lives inside it,
// so cases can create, break or remove files freely.
class RoutesTest : public ::testing::Test {
 protected:
  // Leaves restart_command at its default. None of these paths has to exist: tests write the
  // gateway file only when a case needs one, and some cases depend on it being absent.
  AdminConfig config() {
    AdminConfig cfg;
    cfg.static_dir = dir_.str("web");
    cfg.config_path = dir_.str("gw/config.json");
    cfg.config_file = dir_.str("admin.json");
    cfg.project_dir = dir_.str("project");
    return cfg;
  }
  // Writes body as a script inside the temporary directory and uses the returned path as the
  // program, with an empty argument list.
  RestartCommand script(const std::string& name, const std::string& body) {
    return RestartCommand{write_script(dir_.path() / name, body), {}};
  }
  TempDir dir_;
};

// Checks what the info route's summary keeps. Only the known keys of the right type survive, in a
// fixed order. connectorsCount is counted only when connectors is an array. For example, case one
// drops port 70000 and counts an object of connectors as 0. Case four drops 8080.0 and the numeric
// staticDir.
TEST_F(RoutesTest, InfoSummarisesTheGatewayFile) {
  ServerHarness h(config());
  // Built from the fixture's paths because the answer echoes project_dir and config_path as given;
  // only the server_config part changes between cases.
  const std::string prefix = R"({"version":"0.2.2","project_dir":")" + dir_.str("project") + R"(","config_path":")" +
                             dir_.str("gw/config.json") + R"(","server_config":)";
  // No gateway file exists yet, so this is the "not loadable" error, which is distinct from the
  // "not parseable" one further down.
  EXPECT_EQ(h.get("/api/admin/info").body,
            prefix + R"(null,"server_config_error":"configuration file not loadable"})");
  struct Case {
    std::string file, summary;
  } cases[] = {
      {R"({"port": 70000, "wsSecure": true, "connectors": {}})", R"({"wsSecure":true,"connectorsCount":0})"},
      {R"([1, 2])", R"({"connectorsCount":0})"},
      {R"({"connectors":[{},{}],"logLevel":"info","port":8080,"staticDir":"/s","assetsDir":"/a","bogus":1})",
       R"({"port":8080,"staticDir":"/s","assetsDir":"/a","logLevel":"info","connectorsCount":2})"},
      {R"({"port": 8080.0, "staticDir": 5})", R"({"connectorsCount":0})"},
  };
  // One harness serves every case while the file is rewritten between requests. Each answer
  // therefore reflects the file as it is at that request.
  for (const auto& c : cases) {
    write_file(dir_.path() / "gw/config.json", c.file);
    Reply r = h.get("/api/admin/info");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, prefix + c.summary + "}") << c.file;
  }
  // Text that exists but is not valid JSON takes the other error branch.
  write_file(dir_.path() / "gw/config.json", "{oops");
  EXPECT_EQ(h.get("/api/admin/info").body,
            prefix + R"(null,"server_config_error":"configuration file not parseable"})");
}

// A zero exit gives 200 and a fixed message; a non-zero exit gives 500 with the hidden body.
TEST_F(RoutesTest, RestartRouteRunsTheConfiguredCommand) {
  struct Case {
    std::string body;
    int status;
  } cases[] = {{"exit 0", 200}, {"exit 3", 500}};
  for (const auto& c : cases) {
    // A new config and harness are built per case because the restart command is fixed when the
    // server starts.
    AdminConfig cfg = config();
    cfg.restart_command = script("r.sh", c.body);
    ServerHarness h(cfg);
    Reply r = h.send(Verb::post, "/api/admin/restart", "");
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.status == 200 ? R"({"message":"services restart completed"})" : kHidden);
  }
  AdminConfig cfg = config();
  // A program path that does not exist is also reported as a 500.
  cfg.restart_command = RestartCommand{dir_.str("no-such-program"), {}};
  ServerHarness h(cfg);
  EXPECT_EQ(h.send(Verb::post, "/api/admin/restart", "").status, 500);
}

// The restart command runs beside the I/O thread: while it waits, other
// requests (one of them reading a file on the pool) are answered.
TEST_F(RoutesTest, RestartUnderWayHoldsUpNoOtherRequest) {
  // The two marker files form a handshake. The script creates `started` and then loops until
  // `release` appears, so the test knows the command is mid-run and decides when it ends.
  const fs::path started = dir_.path() / "started", release = dir_.path() / "release";
  AdminConfig cfg = config();
  write_file(dir_.path() / "gw/config.json", "{}");
  cfg.restart_command = script("wait.sh", ": > '" + started.string() + "'; while [ ! -e '" + release.string() +
                                              "' ]; do sleep 0.05; done");
  ServerHarness h(cfg);
  Reply restart;
  // The request runs on its own thread because send blocks until the restart command finishes.
  std::thread client([&] { restart = h.send(Verb::post, "/api/admin/restart", ""); });
  ASSERT_TRUE(pelmora::testing::wait_until([&] { return fs::exists(started); }, std::chrono::seconds(30)));
  // Both answers arrive while the restart is still blocked. Info reads the gateway file written
  // above.
  EXPECT_EQ(h.get("/api/admin/health").status, 200);
  EXPECT_EQ(h.get("/api/admin/info").status, 200);
  // Creating `release` lets the script leave its loop. The join must come before reading
  // `restart`, since the client thread writes it.
  write_file(release, "");
  client.join();
  EXPECT_EQ(restart.status, 200) << restart.body;
}

// The runner's own results, at a short limit.
TEST_F(RoutesTest, RestartRunnerOutcomes) {
  // Calls the runner directly. An empty optional means success; otherwise it carries the status
  // and error.
  auto run = [](const RestartCommand& cmd, std::chrono::milliseconds limit) { return run_restart_command(cmd, limit); };
  // `test "$#" = 0` proves no arguments are passed when args is empty.
  auto ok = run(script("ok.sh", "test \"$#\" = 0"), std::chrono::seconds(5));
  EXPECT_FALSE(ok.has_value());
  // One argument containing a space must arrive as exactly one argv entry.
  RestartCommand with_arg = script("arg.sh", "test \"$1\" = \"two words\" && test \"$#\" = 1");
  with_arg.args = {"two words"};
  EXPECT_FALSE(run(with_arg, std::chrono::seconds(5)).has_value());

  // Secrets given to the admin service stay out of the child's environment.
  ::setenv("PELMORA_ADMIN_SECRET", "hush", 1);
  ::setenv("PELMORA_RESTART_TEST_MARK", "seen", 1);
  // Within one run, the child must not see the admin secret variable but must still see an
  // unrelated variable set alongside it.
  EXPECT_FALSE(run(script("env.sh", "test -z \"$PELMORA_ADMIN_SECRET\" && test \"$PELMORA_RESTART_TEST_MARK\" = seen"),
                   std::chrono::seconds(5))
                   .has_value());
  ::unsetenv("PELMORA_ADMIN_SECRET");
  ::unsetenv("PELMORA_RESTART_TEST_MARK");

  auto failed = run(script("fail.sh", "exit 3"), std::chrono::seconds(5));
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->error.message(), "restart command exited with status exit status: 3");

  // `kill -9 $$` kills the script's own shell, so the outcome is reported as a signal rather than
  // an exit status.
  auto killed = run(script("kill.sh", "kill -9 $$"), std::chrono::seconds(5));
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(killed->error.message(), "restart command exited with status signal: 9 (SIGKILL)");

  std::string pid_file = dir_.str("pid");
  // The script writes its pid and then execs sleep, so that same pid is the process the 300 ms
  // limit must kill.
  RestartCommand slow = script("slow.sh", "echo $$ > " + pid_file + "; exec sleep 60");
  auto timed_out = run(slow, std::chrono::milliseconds(300));
  ASSERT_TRUE(timed_out.has_value());
  EXPECT_EQ(timed_out->status, 500);
  // 300 ms prints as "0s": the message shows whole seconds only.
  EXPECT_EQ(timed_out->error.message(), "restart command timed out after 0s: " + slow.program);
  // Killed and reaped before the answer.
  pid_t pid = std::stoi(read_file(pid_file));
  // Signal 0 only probes. ESRCH shows the pid is gone, so the child was both killed and reaped; an
  // unreaped child would still be found.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);

  auto missing = run(RestartCommand{"pelmora-no-such-program", {}}, std::chrono::seconds(5));
  ASSERT_TRUE(missing.has_value());
  // Depending on how spawning reports a failed exec on this platform, the result is either a spawn
  // error or a 127 exit status.
  EXPECT_EQ(missing->error.message(), pelmora::testing::spawn_reports_exec_failure()
                                          ? "execute restart command pelmora-no-such-program"
                                          : "restart command exited with status exit status: 127");
  // A program made only of blanks is refused with 400, not run.
  auto blank = run(RestartCommand{"  ", {}}, std::chrono::seconds(5));
  ASSERT_TRUE(blank.has_value());
  EXPECT_EQ(blank->status, 400);
  EXPECT_EQ(blank->error.message(), "restart program cannot be empty");
}

// Bad bodies get 400 with the validation message. Accepted ones are written, because the restart
// script exits 0. The TCP case with enabled false passes despite its bad type and options, so a
// disabled connector's type and options do not block the update.
TEST_F(RoutesTest, ConfigValidationRefusals) {
  AdminConfig cfg = config();
  cfg.restart_command = script("r.sh", "exit 0");
  ServerHarness h(cfg);
  const std::string original = R"({"port": 1})";
  write_file(dir_.path() / "gw/config.json", original);
  struct Case {
    std::string body;
    std::string error;  // empty: accepted
  } cases[] = {
      {R"({"connectors":[{"id":"a","type":"TCP"}]})", "unsupported connector type `TCP` for connector `a`"},
      {R"({"connectors":[{"id":"a","type":"tcp"}]})", "invalid tcp connector options for `a`"},
      {R"({"connectors":[{"id":"a","type":"tcp","options":{"sessionTtlSec":18446744073709551615}}]})",
       "tcp connector `a` sessionTtlSec `18446744073709551615` is too large for this platform"},
      {R"({"connectors":[{"id":"m","type":"mqtt","options":{"bogus":1}}]})", "invalid mqtt connector options for `m`"},
      {R"({"bogus":1})", "parse root config"},
      {R"({"port":70000})", "parse root config"},
      {R"({"connectors":[{"id":"a","type":"tcp","extra":1}]})", "parse root config"},
      {R"("text")", "parse root config"},
      {R"({"connectors":[{"id":"a","type":"TCP","enabled":false,"options":{"bogus":1}}]})", ""},
      {R"({"connectors":[{"id":"a","type":"tcp","options":{"sessionTtlSec":120}}]})", ""},
      {R"({"connectors":[{"id":"a","type":"tcp","options":{}}]})", ""},
  };
  for (const auto& c : cases) {
    Reply r = h.send(Verb::put, "/api/admin/config", c.body, json_headers());
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 200) << c.body << r.body;
      // The stored file is compared after parsing because it is rewritten in a pretty-printed
      // form.
      EXPECT_EQ(json::parse(read_file(dir_.path() / "gw/config.json")).value(), json::parse(c.body).value());
    } else {
      EXPECT_EQ(r.status, 400) << c.body;
      EXPECT_EQ(r.body, json::dump(json::Json{{"error", c.error}})) << c.body;
    }
  }
  // After every case, accepted or refused, only config.json remains: no temporary or backup file
  // is left.
  EXPECT_EQ(list_dir(dir_.path() / "gw"), std::vector<std::string>{"config.json"});
}

// The scenarios share the temporary directory and run in order; the last one removes gw first.
TEST_F(RoutesTest, ConfigReplacementRestartsThenCommitsOrRollsBack) {
  const std::string original = R"({"port": 1})";
  const std::string update = R"({"wsSecure":true,"port":2,"connectors":[]})";
  {
    // No restart command: refused, nothing written.
    ServerHarness h(config());
    write_file(dir_.path() / "gw/config.json", original);
    Reply r = h.send(Verb::put, "/api/admin/config", update, json_headers());
    // Without a restart command a valid update is refused with 409, because the new file would
    // never take effect.
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body,
              R"({"error":"config update requires a configured restart command because runtime does not hot-reload it"})");
    // An invalid body is still answered with 400 even when no restart command exists.
    EXPECT_EQ(h.send(Verb::put, "/api/admin/config", R"({"x":1})", json_headers()).status, 400);
    EXPECT_EQ(read_file(dir_.path() / "gw/config.json"), original);
    EXPECT_EQ(list_dir(dir_.path() / "gw"), std::vector<std::string>{"config.json"});
  }
  {
    // The restart fails: the old file is back and no backup remains.
    AdminConfig cfg = config();
    std::string seen = dir_.str("seen.json");
    // The script copies the gateway file while it runs, so seen.json records what was installed at
    // the time of the restart.
    cfg.restart_command = script("fail.sh", "cp " + dir_.str("gw/config.json") + " " + seen + "; exit 1");
    ServerHarness h(cfg);
    Reply r = h.send(Verb::put, "/api/admin/config", update, json_headers());
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, kHidden);
    EXPECT_EQ(json::parse(read_file(seen)).value(), json::parse(update).value());  // installed during the restart
    // After the failed restart the previous bytes are back exactly, not a re-serialised copy.
    EXPECT_EQ(read_file(dir_.path() / "gw/config.json"), original);
    EXPECT_EQ(list_dir(dir_.path() / "gw"), std::vector<std::string>{"config.json"});
  }
  {
    // Success: the request's value, pretty-printed with sorted keys.
    AdminConfig cfg = config();
    cfg.restart_command = script("ok.sh", "exit 0");
    ServerHarness h(cfg);
    // Duplicate keys are accepted here and the last one wins: port ends up 3.
    Reply r = h.send(Verb::put, "/api/admin/config", R"({"wsSecure":true,"port":2,"port":3})", json_headers());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"message":"config updated"})");
    // Stored with two-space indentation, keys sorted, and a trailing newline.
    EXPECT_EQ(read_file(dir_.path() / "gw/config.json"), "{\n  \"port\": 3,\n  \"wsSecure\": true\n}\n");
    EXPECT_EQ(list_dir(dir_.path() / "gw"), std::vector<std::string>{"config.json"});
    // GET answers the same value in compact form.
    EXPECT_EQ(h.get("/api/admin/config").body, R"({"port":3,"wsSecure":true})");
  }
  {
    // A file that did not exist is created, and removed again when the restart fails.
    std::filesystem::remove_all(dir_.path() / "gw");
    AdminConfig cfg = config();
    cfg.restart_command = script("fail.sh", "exit 1");
    ServerHarness h(cfg);
    EXPECT_EQ(h.send(Verb::put, "/api/admin/config", update, json_headers()).status, 500);
    // Nothing is left in gw after the rollback, since there was no earlier file to restore.
    EXPECT_TRUE(list_dir(dir_.path() / "gw").empty());
  }
}

// GET config accepts any JSON value, not just an object, and answers it compact with keys sorted.
// An unparseable file yields the hidden 500 body.
TEST_F(RoutesTest, GetConfigReturnsAnyJson) {
  ServerHarness h(config());
  write_file(dir_.path() / "gw/config.json", "[1, {\"b\": 1, \"a\": 2}]");
  Reply r = h.get("/api/admin/config");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"([1,{"a":2,"b":1}])");
  write_file(dir_.path() / "gw/config.json", "{oops");
  Reply bad = h.get("/api/admin/config");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body, kHidden);
}

TEST_F(RoutesTest, AdminConfigShowsStartValuesAndStoresSecretForNextStart) {
  AdminConfig cfg = config();
  // Cost 4 keeps hashing quick in tests.
  cfg.admin_secret_hash = bcrypt_hash("start-pw", 4).value();
  cfg.restart_command = RestartCommand{"systemctl", {"restart", "pelmora-server"}};
  // restart_cmd in the answer below comes from this display string.
  cfg.restart_command_display = "systemctl restart pelmora-server";
  ServerHarness h(cfg);
  Reply ok = h.send(Verb::post, "/api/admin/auth/login", R"({"password":"start-pw"})", json_headers());
  std::string token = json::parse(ok.body).value()["token"].get<std::string>();
  auto auth = bearer(token);
  // The expected answer lists the values the service started with; it must not change after the
  // file is rewritten below.
  const std::string shown =
      R"({"host":"127.0.0.1","port":9090,"auth_required":true,"has_password":true,"allow_plaintext_public_bind":false,)"
      R"("allow_insecure_no_auth":false,"allow_public_no_auth":false,"project_dir":")" +
      dir_.str("project") + R"(","config_path":")" + dir_.str("gw/config.json") + R"(","static_dir":")" +
      dir_.str("web") + R"(","restart_cmd":"systemctl restart pelmora-server"})";
  EXPECT_EQ(h.get("/api/admin/admin-config", auth).body, shown);

  // No file yet: {} creates one holding an empty object, mode 0600.
  Reply r = h.send(Verb::put, "/api/admin/admin-config", "{}", json_headers(auth));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"message":"admin config updated, restart admin service to apply"})");
  EXPECT_EQ(read_file(dir_.path() / "admin.json"), "{}\n");
  // Only the permission bits are compared; 0600 leaves the file readable by its owner alone.
  struct stat st {};
  ASSERT_EQ(::stat(dir_.str("admin.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The existing file has mode 0644, an unknown key and an old secret, so this checks that an
  // update keeps other keys.
  write_file(dir_.path() / "admin.json", R"({"unknown": [1], "admin_secret": "old", "host": "::1"})", 0644);
  ASSERT_EQ(h.send(Verb::put, "/api/admin/admin-config", R"({"admin_secret":"  new-pw \t"})", json_headers(auth)).status,
            200);
  auto doc = json::parse(read_file(dir_.path() / "admin.json")).value();
  // The stored secret is a hash of the trimmed password: surrounding spaces and tab are dropped
  // before hashing.
  EXPECT_TRUE(password_matches(doc["admin_secret"].get<std::string>(), "new-pw"));
  EXPECT_EQ(doc["unknown"], json::Json::array({1}));
  EXPECT_EQ(doc["host"], "::1");
  // The running service keeps what it started with.
  EXPECT_EQ(h.get("/api/admin/admin-config", auth).body, shown);

  // A secret of only blanks removes the key. That leaves the two other keys, "unknown" and "host".
  ASSERT_EQ(h.send(Verb::put, "/api/admin/admin-config", R"({"admin_secret":"   "})", json_headers(auth)).status, 200);
  doc = json::parse(read_file(dir_.path() / "admin.json")).value();
  EXPECT_FALSE(doc.contains("admin_secret"));
  EXPECT_EQ(doc.size(), 2u);

  // A file whose root is not an object makes the update fail with 500 and leaves the file
  // untouched.
  write_file(dir_.path() / "admin.json", "[1]");
  EXPECT_EQ(h.send(Verb::put, "/api/admin/admin-config", R"({"admin_secret":null})", json_headers(auth)).status, 500);
  EXPECT_EQ(read_file(dir_.path() / "admin.json"), "[1]");
  std::filesystem::remove(dir_.path() / "admin.json");
  // The lock was released: the next change is served.
  EXPECT_EQ(h.send(Verb::put, "/api/admin/admin-config", R"({"admin_secret":null})", json_headers(auth)).status, 200);
}

// No secret is configured, so no bearer is needed. Four writers race on the same admin file.
TEST_F(RoutesTest, ConcurrentSecretChangesApplyOneAfterTheOther) {
  ServerHarness h(config());
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&h, i] {
      std::string body = R"({"admin_secret":"pw-)" + std::to_string(i) + R"("})";
      EXPECT_EQ(h.send(Verb::put, "/api/admin/admin-config", body, json_headers()).status, 200);
    });
  }
  for (auto& t : clients) t.join();
  auto doc = json::parse(read_file(dir_.path() / "admin.json")).value();
  int matches = 0;
  // Exactly one password matches, so the file holds one whole write rather than a mix of several.
  for (int i = 0; i < 4; ++i) matches += password_matches(doc["admin_secret"].get<std::string>(), "pw-" + std::to_string(i));
  EXPECT_EQ(matches, 1);
  // No file containing ".backup-" may remain anywhere in the directory afterwards.
  for (const auto& name : list_dir(dir_.path())) EXPECT_EQ(name.find(".backup-"), std::string::npos) << name;
}

}  // namespace
}  // namespace pelmora::admin

// pelmora-admin as a process: exit statuses of the command line and of
// start-up failures, the start event before a failing bind, and the drain
// after SIGINT.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "admin/auth/bcrypt.h"
#include "admin_fixture.h"
#include "common/json.h"
#include "testing/net.h"

namespace pelmora::admin {
namespace {

using namespace pelmora::admin::testing;
using Verb = boost::beast::http::verb;


// Runs the admin binary as a child in dir, with stdin from /dev/null and stdout and stderr
// captured in files of that directory. The child gets only the given variables plus PATH, nothing
// of the test's own environment. The object keeps a reference to dir, so the TempDir must outlive
// it.
class AdminProcess {
 public:
  AdminProcess(const TempDir& dir, std::vector<std::string> args, std::vector<std::string> env) : dir_(dir) {
    std::vector<std::string> argv{kBinary};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw_argv, raw_env;
    for (auto& a : argv) raw_argv.push_back(a.data());
    raw_argv.push_back(nullptr);
    // PATH lets the child, and the restart script it runs, find the usual tools such as sleep.
    env.push_back("PATH=/usr/bin:/bin:/usr/sbin:/sbin");
    for (auto& e : env) raw_env.push_back(e.data());
    raw_env.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, dir.str().c_str());
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, dir.str("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, dir.str("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn(&pid_, kBinary.c_str(), &fa, nullptr, raw_argv.data(), raw_env.data());
    posix_spawn_file_actions_destroy(&fa);
  }
  // A child that wait has not reaped is killed and reaped here, so a failed assertion leaves no
  // running server or zombie behind.
  ~AdminProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The exit status, or -1 when it does not end within the limit.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // Polls with WNOHANG every 20 ms rather than blocking, so a hung child yields -1 instead of
    // stalling the test.
    auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        // Death by a signal is reported as 128 plus its number, as shells do; SIGKILL (9) gives
        // 137. Setting reaped_ stops the destructor from signalling a pid that is gone.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  // SIGINT starts the drain; the tests below expect status 0 after it.
  void interrupt() { ::kill(pid_, SIGINT); }
  std::string out() const { return read_file(dir_.path() / "stdout"); }
  std::string err() const { return read_file(dir_.path() / "stderr"); }

 private:
  const TempDir& dir_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

using pelmora::testing::free_port;

// Generous: the binary may run emulated on a loaded machine.
bool wait_listening(uint16_t port) {
  return pelmora::testing::wait_until([&] { return pelmora::testing::port_open(port); }, std::chrono::seconds(60));
}

// Each test gets its own TempDir holding an empty gateway config gw.json. env() always points
// PELMORA_CONFIG_FILE at it, and args() always appends --config-file admin.json after the caller's
// arguments, whether or not that file exists.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { write_file(dir_.path() / "gw.json", "{}"); }
  std::vector<std::string> env(std::vector<std::string> extra = {}) {
    extra.push_back("PELMORA_CONFIG_FILE=" + dir_.str("gw.json"));
    return extra;
  }
  std::vector<std::string> args(std::vector<std::string> extra = {}) {
    extra.push_back("--config-file");
    extra.push_back(dir_.str("admin.json"));
    return extra;
  }
  TempDir dir_;
};

TEST_F(ProcessTest, CommandLineExitStatuses) {
  {
    AdminProcess p(dir_, {"--help"}, env());
    EXPECT_EQ(p.wait(), 0);
    EXPECT_NE(p.out().find("PELMORA_ADMIN_ALLOW_INSECURE_NO_AUTH"), std::string::npos);
  }
  {
    // While "true" lets the server start in the tests below, "yes" is refused as a usage error
    // with status 2.
    AdminProcess p(dir_, args(), env({"PELMORA_ADMIN_ALLOW_INSECURE_NO_AUTH=yes"}));
    EXPECT_EQ(p.wait(), 2);
    EXPECT_FALSE(p.err().empty());
  }
  {
    // A ".env" in the working directory feeds the options' variables.
    write_file(dir_.path() / ".env", "PELMORA_ADMIN_PORT=notaport\n");
    // The bad port comes only from the .env file, so status 2 shows it was read; removing it
    // afterwards keeps it from affecting later processes in this directory.
    AdminProcess p(dir_, args(), env());
    EXPECT_EQ(p.wait(), 2);
    std::filesystem::remove(dir_.path() / ".env");
  }
}

TEST_F(ProcessTest, StartUpFailuresExitWithStatusOne) {
  {
    // With neither a secret nor the insecure switch, start-up fails with status 1 before the start
    // line is printed.
    AdminProcess p(dir_, args(), env());
    EXPECT_EQ(p.wait(), 1);
    EXPECT_EQ(p.err(),
              "Error: admin_secret is required; set PELMORA_ADMIN_SECRET or explicitly allow insecure no-auth mode\n");
    EXPECT_EQ(p.out().find("pelmora-admin starting"), std::string::npos);
  }
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    std::string port = std::to_string(taken.local_endpoint().port());
    AdminProcess p(dir_, args({"--port", port}), env({"PELMORA_ADMIN_SECRET=pw"}));
    EXPECT_EQ(p.wait(), 1);
    EXPECT_NE(p.out().find("pelmora-admin starting addr=127.0.0.1:" + port), std::string::npos) << p.out();
    EXPECT_EQ(p.err(), "Error: Address already in use (os error 98)\n");
  }
}

TEST_F(ProcessTest, InterruptLetsTheRequestUnderWayFinish) {
  uint16_t port = free_port();
  const fs::path started = dir_.path() / "restart-started";
  // The script first creates the marker file and then sleeps 0.7 s. The marker shows that the
  // restart command is running, and the sleep keeps the request in flight when SIGINT arrives.
  std::string restart = write_script(dir_.path() / "slow.sh", ": > '" + started.string() + "'; sleep 0.7");
  AdminProcess p(dir_, args({"--host", "localhost", "--port", std::to_string(port), "--restart-cmd", restart}),
                 env({"PELMORA_ADMIN_ALLOW_INSECURE_NO_AUTH=true"}));
  ASSERT_TRUE(wait_listening(port)) << p.err();
  // Every AppError is logged, with its whole chain; the client sees only the outermost message.
  Reply refused = http_request(port, Verb::put, "/api/admin/config", R"({"bogus":1})",
                               {{"content-type", "application/json"}});
  EXPECT_EQ(refused.body, R"({"error":"parse root config"})");
  Reply slow;
  // The restart request runs on its own thread because it blocks until the command finishes.
  std::thread client([&] { slow = http_request(port, Verb::post, "/api/admin/restart"); });
  // The interrupt comes while the restart command runs.
  ASSERT_TRUE(pelmora::testing::wait_until([&] { return fs::exists(started); }, std::chrono::seconds(30)));
  p.interrupt();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  p.interrupt();  // absorbed: the drain is not cut short
  client.join();
  EXPECT_EQ(slow.status, 200);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_NE(p.out().find("running restart command"), std::string::npos);
  std::string log = p.out();
  // The status field is accepted with or without quotes around it.
  size_t at = log.find("admin error status=\"400 Bad Request\"");
  if (at == std::string::npos) at = log.find("admin error status=400 Bad Request");
  ASSERT_NE(at, std::string::npos) << log;
  // The whole error chain, outer message, "Caused by:" and inner cause, must sit on this one log
  // line.
  std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(line.find("parse root config"), std::string::npos) << line;
  EXPECT_NE(line.find("Caused by:"), std::string::npos) << line;
  EXPECT_NE(line.find("unknown field `bogus`"), std::string::npos) << line;
}

// A secret change that the next start would override is refused, and the
// admin configuration file stays as it was; where the file decides, the
// change is stored.
TEST_F(ProcessTest, SecretChangeThatCannotApplyIsRefused) {
  // The trailing newline is not part of the secret: logging in with "start-pw" must succeed in the
  // case that reads this file.
  write_file(dir_.path() / "secret", "start-pw\n");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string admin_file;
    int status;
    std::string body;
  } cases[] = {
      {"variable", {}, {"PELMORA_ADMIN_SECRET=start-pw"}, "{\"host\": \"127.0.0.1\"}\n", 409,
       R"({"error":"the admin secret in force comes from the environment variable PELMORA_ADMIN_SECRET, which )"
       R"(overrides the admin configuration file; change it there"})"},
      {"option naming a file", {"--admin-secret-file", dir_.str("secret")}, {}, "{}", 409,
       R"({"error":"the admin secret in force comes from the file )" + dir_.str("secret") +
           R"( named by the command-line option --admin-secret-file, which overrides the admin configuration )"
           R"(file; change it there"})"},
      {"the file's own key", {}, {}, "{\"admin_secret\": \"" + bcrypt_hash("start-pw", 4).value() + "\"}", 200,
       R"({"message":"admin config updated, restart admin service to apply"})"},
  };
  // Each case starts its own process on a fresh port with its own admin.json and interrupts it
  // before the next, so no state carries across cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir_.path() / "admin.json", c.admin_file);
    uint16_t port = free_port();
    std::vector<std::string> a = c.args;
    a.insert(a.end(), {"--port", std::to_string(port)});
    AdminProcess p(dir_, args(a), env(c.env));
    ASSERT_TRUE(wait_listening(port)) << p.err();
    // Taken after start-up, so only files that the refused change might create show up as a
    // difference.
    const std::vector<std::string> before = list_dir(dir_.path());
    Reply login = http_request(port, Verb::post, "/api/admin/auth/login", R"({"password":"start-pw"})",
                               {{"content-type", "application/json"}});
    ASSERT_EQ(login.status, 200) << login.body;
    // The login token is sent as a bearer header on the change request.
    auto auth = bearer(json::parse(login.body).value()["token"].get<std::string>());
    auth["content-type"] = "application/json";
    Reply r = http_request(port, Verb::put, "/api/admin/admin-config", R"({"admin_secret":"new-pw"})", auth);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.status == 409) {
      EXPECT_EQ(read_file(dir_.path() / "admin.json"), c.admin_file);
      EXPECT_EQ(list_dir(dir_.path()), before);
    } else {
      // The stored value is checked with password_matches rather than compared to "new-pw", so a
      // hashed value passes.
      EXPECT_TRUE(password_matches(
          json::parse(read_file(dir_.path() / "admin.json")).value()["admin_secret"].get<std::string>(), "new-pw"));
    }
    p.interrupt();
    EXPECT_EQ(p.wait(), 0);
  }
}

// Sends `request` on a fresh connection and reads until the server closes
// it (or 3 s pass).
std::string raw_exchange(uint16_t port, const std::string& request) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  boost::system::error_code ec;
  boost::asio::write(s, boost::asio::buffer(request), ec);
  std::string out;
  char buf[4096];
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < end) {
    size_t n = s.read_some(boost::asio::buffer(buf), ec);
    if (ec) break;
    out.append(buf, n);
  }
  return out;
}

TEST_F(ProcessTest, OversizedTrailerFieldEndsOnlyItsConnection) {
  uint16_t port = free_port();
  AdminProcess p(dir_, args({"--port", std::to_string(port)}), env({"PELMORA_ADMIN_ALLOW_INSECURE_NO_AUTH=true"}));
  ASSERT_TRUE(wait_listening(port)) << p.err();
  // A kept-alive connection from before is served after each refusal.
  boost::asio::io_context io;
  // This connection, opened before any refusal, is reused after each one, showing that only the
  // offending connection ended and the server kept serving.
  boost::asio::ip::tcp::socket kept(io);
  kept.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  auto health_on_kept = [&] {
    namespace bhttp = boost::beast::http;
    bhttp::request<bhttp::string_body> req{bhttp::verb::get, "/api/admin/health", 11};
    req.set(bhttp::field::host, "127.0.0.1");
    bhttp::write(kept, req);
    boost::beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(kept, buf, res);
    return res.result_int();
  };
  ASSERT_EQ(health_on_kept(), 200);

  struct Case {
    size_t size;
    std::string answer;
  } cases[] = {
      {65533, "HTTP/1.1 400 Bad Request"},  // the empty body is not JSON
      {65534, "HTTP/1.1 431 Request Header Fields Too Large"},
      {1 << 20, "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    // A chunked body with only its zero-size last chunk, followed by one trailer field "X: " plus
    // size t's. That field is 65536 bytes in the accepted case, 65537 in the first refused one,
    // and over 1 MiB in the last.
    std::string got = raw_exchange(
        port, "POST /api/admin/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
              "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: " +
                  std::string(c.size, 't') + "\r\n\r\n");
    EXPECT_EQ(got.substr(0, c.answer.size()), c.answer) << c.size << ": " << got.substr(0, 100);
    EXPECT_EQ(health_on_kept(), 200) << c.size;
  }
  p.interrupt();
  EXPECT_EQ(p.wait(), 0);
  // An uncaught C++ exception would print "terminate called" on stderr; its absence shows the
  // oversized trailers were refused without one escaping.
  EXPECT_EQ(p.err().find("terminate called"), std::string::npos) << p.err();
}

// A directory's redirect names a path on the same host, however many
// slashes the request began with.
TEST_F(ProcessTest, DirectoryRedirectNeverLeavesTheOrigin) {
  // web/sub is a directory with an index, so requests for it without a trailing slash are
  // redirected.
  write_file(dir_.path() / "web/sub/index.html", "sub");
  uint16_t port = free_port();
  AdminProcess p(dir_, args({"--port", std::to_string(port), "--static-dir", dir_.str("web")}),
                 env({"PELMORA_ADMIN_ALLOW_INSECURE_NO_AUTH=true"}));
  ASSERT_TRUE(wait_listening(port)) << p.err();
  struct Case {
    std::string target;
    std::string location;
  } cases[] = {
      {"/sub", "/sub/"},       {"//sub", "/sub/"},         {"///sub", "/sub/"},
      {"//sub?x=1", "/sub/?x=1"}, {"/%2Fsub", "/%2Fsub/"}, {"//./sub", "/./sub/"},
  };
  // Leading slashes collapse to one because a Location starting with "//" would name another host.
  // The query, an encoded slash and a "./" segment are kept as they came.
  for (const auto& c : cases) {
    std::string got = raw_exchange(port, "GET " + c.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // rfind at position 0 checks that the reply starts with the status line.
    EXPECT_EQ(got.rfind("HTTP/1.1 307 Temporary Redirect\r\n", 0), 0u) << c.target;
    EXPECT_NE(got.find("\r\nLocation: " + c.location + "\r\n"), std::string::npos) << c.target << ": " << got;
  }
  // Slashes or backslashes that would name another host are no file either.
  for (std::string target : {"/\\sub", "/%5Csub", "/sub\\"}) {
    // These get no Location header at all, whatever their status.
    std::string got = raw_exchange(port, "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(got.find("Location:"), std::string::npos) << target << ": " << got;
  }
  p.interrupt();
  EXPECT_EQ(p.wait(), 0);
}

}  // namespace
}  // namespace pelmora::admin

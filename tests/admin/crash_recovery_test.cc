// The real pelmora-admin killed at every moment of a project upload and of
// a gateway configuration replacement: right before each of its
// file-system calls in turn (on a file system with directory exchange and
// on one without), by its own restart command, and at random moments.
// After every kill the next start must find the project directory and the
// gateway configuration exactly as the last answered replacement left them
// (or as they were at first), nothing of its own left beside them, the
// gateway restarted once when the recovery changed what it should run,
// and the next upload must work.
#include <sys/stat.h>

#include <chrono>
#include <iostream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "admin/storage/support.h"
#include "admin_fixture.h"
#include "testing/net.h"
#include "testing/proc.h"
#include "testing/seccomp.h"

namespace pelmora::admin {
namespace {

namespace fs = std::filesystem;
using Verb = boost::beast::http::verb;
using Tree = std::map<std::string, std::string>;
using testing::kBinary;
using testing::list_dir;
using testing::read_file;
using testing::write_file;
using testing::write_script;


Tree marked_tree(const std::string& m) { return {{"data", "<dir>"}, {"data/" + m + ".txt", m}, {"marker", m}}; }

std::string config_text(int port) { return "{\n  \"port\": " + std::to_string(port) + "\n}\n"; }

enum class Op { kUpload, kConfig };

// What the disk should hold after the next start.
struct Expected {
  std::string marker;
  std::string config;
};

// One directory holding the project "Project" and the gateway configuration
// "gw.json" side by side, with everything else (the restart command, its
// log, the admin's output) in "aux". A kill loses nothing that the page
// cache holds, so a tmpfs serves where there is one: syncing would cost
// time without changing what is tested.
class Scene {
 public:
  explicit Scene(bool refuse_exchange) : refuse_exchange_(refuse_exchange) {
    fs::path base = ::access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string tmpl = (base / "pelmora-crash-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    aux_ = root_ / "aux";
    for (const auto& [rel, content] : marked_tree("m0")) {
      if (content == "<dir>") fs::create_directories(project() / rel);
      else write_file(project() / rel, content);
    }
    write_file(gw(), "{\"port\": 8000}\n");
    expected_ = {"m0", read_file(gw())};
    write_file(aux_ / "admin.json", "{\"mqtt_port\": " + std::to_string(pelmora::testing::free_port()) + "}\n");
    // Logs what it finds on disk, as the gateway would start with it, and
    // which pelmora-admin ran it: one killed before the line was written
    // leaves an orphan that writes it later.
    script_ = write_script(aux_ / "restart.sh",
                           "m=$(cat '" + project().string() + "/marker' 2>/dev/null || echo none)\n"
                           "port=$(sed -n 's/.*\"port\": *\\([0-9]*\\).*/\\1/p' '" + gw().string() + "')\n"
                           "echo \"$PPID $m $port\" >> '" + (aux_ / "restart.log").string() + "'\n"
                           "if [ -e '" + (aux_ / "kill-parent").string() + "' ]; then\n"
                           "  rm -f '" + (aux_ / "kill-parent").string() + "'; kill -9 $PPID; sleep 1\n"
                           "fi\n"
                           "sleep \"$(cat '" + (aux_ / "sleep").string() + "' 2>/dev/null || echo 0)\"");
    write_file(aux_ / "restart.log", "");
  }
  ~Scene() {
    admin_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path project() const { return root_ / "Project"; }
  fs::path gw() const { return root_ / "gw.json"; }
  fs::path journal(Op op) const {
    return root_ / (op == Op::kUpload ? ".Project.pelmora-journal" : ".gw.json.pelmora-journal");
  }
  const Expected& expected() const { return expected_; }
  pelmora::testing::WatchedProcess& admin() { return *admin_; }

  // Starts pelmora-admin (its recovery runs first) and waits until it
  // listens; false when it cannot be watched here.
  bool start() {
    std::vector<std::string> env = {"PELMORA_CONFIG_FILE=" + gw().string(), "PELMORA_ADMIN_ALLOW_INSECURE_NO_AUTH=true",
                                    "PATH=/usr/bin:/bin"};
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    }
    output_mark_ = fs::exists(aux_ / "admin.out") ? fs::file_size(aux_ / "admin.out") : 0;
    admin_.reset();
    admin_ = std::make_unique<pelmora::testing::WatchedProcess>(pelmora::testing::WatchedProcess::Options{
        {kBinary, "--config-file", (aux_ / "admin.json").string(), "--port", "0", "--project-dir",
         project().string(), "--restart-cmd", script_},
        env, aux_.string(), (aux_ / "admin.out").string(), refuse_exchange_});
    if (!admin_->watched()) return false;
    port_ = 0;
    pelmora::testing::wait_until(
        [&] {
          auto ports = pelmora::testing::listening_tcp_ports(admin_->pid());
          if (!ports.empty()) port_ = *ports.begin();
          return port_ != 0 || admin_->ended();
        },
        std::chrono::seconds(30));
    EXPECT_NE(port_, 0) << output_since_start();
    return true;
  }

  // The admin's output since the last start.
  std::string output_since_start() const {
    std::string all = read_file(aux_ / "admin.out");
    return all.substr(std::min<size_t>(output_mark_, all.size()));
  }
  std::vector<std::string> restart_lines() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(aux_ / "restart.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // What the restart command found each time the running pelmora-admin ran it.
  std::vector<std::string> restarts_by_this_admin() const {
    std::vector<std::string> out;
    const std::string mine = std::to_string(admin_->pid()) + " ";
    for (const std::string& line : restart_lines()) {
      if (line.rfind(mine, 0) == 0) out.push_back(line.substr(mine.size()));
    }
    return out;
  }

  // The state on disk right now is the expected one, with nothing of ours
  // beside it.
  void check_invariant(const std::string& where) {
    SCOPED_TRACE(where);
    EXPECT_EQ(storage::testing::tree(project()), marked_tree(expected_.marker));
    EXPECT_EQ(read_file(gw()), expected_.config);
    EXPECT_EQ(list_dir(root_), (std::vector<std::string>{"Project", "aux", "gw.json"}));
    for (const std::string& name : list_dir(aux_)) {
      EXPECT_EQ(name.find(".pelmora-"), std::string::npos) << name;
      EXPECT_EQ(name.find(".backup-"), std::string::npos) << name;
    }
  }

  // Sends one replacement carrying the marker (upload) or the port (config)
  // and returns its status (0 when the connection broke off).
  int send(Op op, const std::string& marker, int port) {
    try {
      if (op == Op::kUpload) {
        fs::path zip = aux_ / ("made-" + marker + ".zip");
        storage::testing::make_zip(zip, {{.name = "marker", .data = marker},
                                         {.name = "data/" + marker + ".txt", .data = marker}});
        std::string body = testing::multipart({{"file", "p.zip", read_file(zip)}});
        fs::remove(zip);
        return testing::http_request(port_, Verb::post, "/api/admin/project", body, testing::multipart_headers()).status;
      }
      return testing::http_request(port_, Verb::put, "/api/admin/config", "{\"port\":" + std::to_string(port) + "}",
                                   testing::json_headers())
          .status;
    } catch (const std::exception&) {
      return 0;
    }
  }

  // A replacement that must work.
  void succeed(Op op, const std::string& marker, int port) {
    ASSERT_EQ(send(op, marker, port), 200) << output_since_start();
    if (op == Op::kUpload) expected_.marker = marker;
    else expected_.config = config_text(port);
  }

  // After a kill: what the next start must leave, and whether it must run
  // the restart command (the kill left the new version in place without
  // its commit, or no version at all).
  bool settle_after_kill(Op op, int status, const std::string& marker, int port,
                         const std::vector<std::string>& trace) {
    const bool journal_left = fs::exists(journal(op));
    const std::string new_config = config_text(port);
    const bool new_in_place = op == Op::kUpload ? fs::exists(project() / "marker") &&
                                                      read_file(project() / "marker") == marker
                                                : read_file(gw()) == new_config;
    const bool old_in_place = op == Op::kUpload ? storage::testing::tree(project()) == marked_tree(expected_.marker)
                                                : read_file(gw()) == expected_.config;
    bool take_new = false;
    if (status == 200) {
      EXPECT_FALSE(journal_left);
      take_new = true;
    } else if (!journal_left && new_in_place) {
      // Committed, then killed before the answer went out: the commit
      // stands. That is only after the journal went away.
      bool removed = false;
      for (const auto& call : trace) removed = removed || (call.find("unlink ") == 0 && call.find(".pelmora-journal") != std::string::npos);
      if (!trace.empty()) {
        EXPECT_TRUE(removed) << "new version in place without its journal before the commit";
      }
      take_new = true;
    }
    if (take_new) {
      if (op == Op::kUpload) expected_.marker = marker;
      else expected_.config = new_config;
    }
    return status != 200 && journal_left && !old_in_place;
  }

  // What the start after a kill must have done.
  void check_recovery(bool restart_expected, const std::string& where) {
    SCOPED_TRACE(where);
    check_invariant("after recovery");
    const std::string out = output_since_start();
    const bool restarted = out.find("restarting the gateway after recovery") != std::string::npos;
    EXPECT_EQ(restarted, restart_expected) << out;
    std::vector<std::string> lines = restarts_by_this_admin();
    if (restart_expected) {
      // Once, and with what is on disk now.
      int port = std::stoi(expected_.config.substr(expected_.config.find(':') + 1));
      EXPECT_EQ(lines, std::vector<std::string>{expected_.marker + " " + std::to_string(port)});
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{});
    }
    EXPECT_EQ(out.find("AddressSanitizer"), std::string::npos) << out;
    EXPECT_EQ(out.find("runtime error"), std::string::npos) << out;
  }

  void set_flag(const std::string& name, const std::string& content = "") { write_file(aux_ / name, content); }

 private:
  bool refuse_exchange_;
  fs::path root_, aux_;
  std::string script_;
  Expected expected_;
  std::unique_ptr<pelmora::testing::WatchedProcess> admin_;
  uint16_t port_ = 0;
  uintmax_t output_mark_ = 0;
};

// How many kills a run made, for the count the test promises.
int g_kills = 0;

// Kills pelmora-admin right before each of its file-system calls during
// `op`, from the first to the last, and checks every next start.
void kill_at_every_call(Scene& s, Op op, const std::string& label) {
  ASSERT_TRUE(s.start());
  int seq = 0;
  for (int n = 1;; ++n) {
    const std::string where = label + " #" + std::to_string(n);
    // The next replacement works.
    ++seq;
    s.succeed(op, "ok" + std::to_string(seq), 9000 + seq);
    ++seq;
    const std::string marker = "k" + std::to_string(seq);
    const int port = 9000 + seq;
    s.admin().arm(n);
    int status = s.send(op, marker, port);
    if (!s.admin().stopped()) {
      // It ran to its end before call n: every moment is covered.
      ASSERT_EQ(status, 200);
      s.settle_after_kill(op, status, marker, port, {});
      s.admin().arm(std::nullopt);
      EXPECT_GT(n, 5) << "the replacement makes a handful of file-system calls at least";
      ++seq;
      s.succeed(op, "ok" + std::to_string(seq), 9000 + seq);
      s.check_invariant(where + " (last)");
      return;
    }
    s.admin().wait_exit();
    ++g_kills;
    std::vector<std::string> trace = s.admin().trace();
    const bool restart = s.settle_after_kill(op, status, marker, port, trace);
    std::cout << where << " killed before: " << (trace.empty() ? "?" : trace.back())
              << (restart ? "  -> rolled back, restarted" : "") << "\n";
    ASSERT_TRUE(s.start());
    s.check_recovery(restart, where + " before " + (trace.empty() ? "?" : trace.back()));
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(CrashRecovery, KilledBeforeEveryFileSystemCall) {
  for (bool refuse_exchange : {false, true}) {
    Scene s(refuse_exchange);
    if (!s.start()) GTEST_SKIP() << "no system-call filters here";
    const std::string fs_kind = refuse_exchange ? " (no exchange)" : "";
    kill_at_every_call(s, Op::kUpload, "upload" + fs_kind);
    if (::testing::Test::HasFailure()) return;
    if (!refuse_exchange) kill_at_every_call(s, Op::kConfig, "config");
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GE(g_kills, 30);
}

// The restart command kills its parent while it runs, and kills come at
// random moments (the restart command taking up to 40 ms).
TEST(CrashRecovery, KilledByItsRestartCommandAndAtRandomMoments) {
  Scene s(false);
  if (!s.start()) GTEST_SKIP() << "no system-call filters here";
  const unsigned seed = static_cast<unsigned>(std::random_device{}());
  std::cout << "seed " << seed << "\n";
  std::mt19937 rng(seed);
  int seq = 0;
  int kills = 0;
  for (int round = 0; round < 22; ++round) {
    const Op op = round % 2 == 0 ? Op::kUpload : Op::kConfig;
    const bool by_restart = round < 2;
    const std::string where = std::string(op == Op::kUpload ? "upload" : "config") +
                              (by_restart ? " killed by its restart command" : " killed at random") + " #" +
                              std::to_string(round);
    SCOPED_TRACE(where + " (seed " + std::to_string(seed) + ")");
    s.set_flag("sleep", "0." + std::to_string(std::uniform_int_distribution<int>(10, 40)(rng)));
    auto t0 = std::chrono::steady_clock::now();
    ++seq;
    s.succeed(op, "ok" + std::to_string(seq), 9000 + seq);
    auto took = std::chrono::steady_clock::now() - t0;
    ++seq;
    const std::string marker = "r" + std::to_string(seq);
    const int port = 9000 + seq;
    if (by_restart) s.set_flag("kill-parent");
    s.admin().arm(std::nullopt);
    int status = 0;
    std::thread client([&] { status = s.send(op, marker, port); });
    if (!by_restart) {
      auto delay = std::chrono::duration_cast<std::chrono::microseconds>(took) *
                   std::uniform_real_distribution<double>(0.0, 1.1)(rng);
      std::this_thread::sleep_for(delay);
      s.admin().kill();
    }
    client.join();
    s.admin().wait_exit();
    ++kills;
    const bool restart = s.settle_after_kill(op, status, marker, port, {});
    std::cout << where << ": " << (status == 200 ? "answered" : "not answered")
              << (restart ? ", rolled back, restarted" : "") << "\n";
    if (by_restart) {
      EXPECT_NE(status, 200);
      EXPECT_TRUE(restart);
    }
    ASSERT_TRUE(s.start());
    s.check_recovery(restart, where);
    if (HasFailure()) return;
  }
  s.succeed(Op::kUpload, "last", 9999);
  s.check_invariant("the end");
  EXPECT_GE(kills, 20);
}

}  // namespace
}  // namespace pelmora::admin

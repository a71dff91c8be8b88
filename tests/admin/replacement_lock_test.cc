// Replacements that meet: uploads and configuration replacements at the
// same time take turns under one lock, so an acknowledged replacement is
// the one in place until the next and a failed one puts back what it
// replaced. The restart command is a script that logs the project and the
// configuration it finds, then sleeps and exits as the uploaded tree says.

#include <gtest/gtest.h>

#include <boost/asio/write.hpp>

#include "admin/replacement.h"
#include "admin/storage/directories.h"
#include "admin/storage/extract.h"
#include "admin/storage/staging.h"
#include "admin/storage/tree_watcher.h"
#include "admin_fixture.h"
#include "testing/net.h"

namespace pelmora::admin {
namespace {

using namespace pelmora::admin::testing;
using storage::testing::TreeWatcher;
using storage::testing::write_marked_tree;
using Verb = boost::beast::http::verb;
using Lines = std::vector<std::string>;

// What an upload's tree tells the restart script.
struct Upload {
  std::string marker;
  double sleep = 0;
  int exit = 0;
};

class ReplacementLock : public ::testing::Test {
 protected:
  void SetUp() override {
    write_marked_tree(project_, "orig");
    write_file(config_path_, "{\n  \"port\": 8000\n}\n");
    write_script(dir_.path() / "restart.sh",
                 "P=" + project_.string() + "; C=" + config_path_.string() + "; L=" + log_.string() +
                     "\n"
                     "m=$(cat \"$P/marker\" 2>/dev/null || echo none)\n"
                     "port=$(sed -n 's/.*\"port\": *\\([0-9]*\\).*/\\1/p' \"$C\")\n"
                     "echo \"start $m $port\" >> \"$L\"\n"
                     "sleep \"$(cat \"$P/sleep\" 2>/dev/null || echo 0)\"\n"
                     "echo \"end $m $port\" >> \"$L\"\n"
                     "exit \"$(cat \"$P/exit\" 2>/dev/null || echo 0)\"");
  }
  AdminConfig config() {
    AdminConfig cfg;
    cfg.static_dir = dir_.str("web");
    cfg.config_path = config_path_.string();
    cfg.config_file = dir_.str("admin.json");
    cfg.project_dir = project_.string();
    cfg.mqtt_port = pelmora::testing::free_port();  // nobody listens: the notice fails quietly
    cfg.restart_command = RestartCommand{dir_.str("restart.sh"), {}};
    return cfg;
  }
  std::string archive(const Upload& u) {
    const fs::path made = dir_.path() / ("made-" + u.marker + ".zip");
    storage::testing::make_zip(made, {{.name = "marker", .data = u.marker},
                                      {.name = "data/" + u.marker + ".txt", .data = u.marker},
                                      {.name = "sleep", .data = std::to_string(u.sleep)},
                                      {.name = "exit", .data = std::to_string(u.exit)}});
    return read_file(made);
  }
  // Sends the upload from a thread of its own; its status lands in `status`.
  std::thread upload(ServerHarness& h, const Upload& u, int& status) {
    return std::thread([&h, &status, body = multipart({{"file", "p.zip", archive(u)}})] {
      status = h.send(Verb::post, "/api/admin/project", body, multipart_headers()).status;
    });
  }
  std::thread put_config(ServerHarness& h, int port, int& status) {
    return std::thread([&h, &status, port] {
      status = h.send(Verb::put, "/api/admin/config", "{\"port\":" + std::to_string(port) + "}", json_headers()).status;
    });
  }
  Lines log_lines() {
    Lines out;
    std::istringstream in(read_file(log_));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Each restart ran alone: every start is followed by its own end.
  void expect_one_at_a_time(const Lines& lines) {
    ASSERT_EQ(lines.size() % 2, 0u);
    for (size_t i = 0; i < lines.size(); i += 2) {
      ASSERT_EQ(lines[i].rfind("start ", 0), 0u) << lines[i];
      EXPECT_EQ(lines[i + 1], "end " + lines[i].substr(6));
    }
  }
  // No staged or backup path beside the project or the configuration.
  void expect_nothing_beside_the_project() {
    EXPECT_EQ(list_dir(project_.parent_path()), std::vector<std::string>{"current"});
    for (const std::string& name : list_dir(dir_.path())) EXPECT_NE(name.front(), '.') << name;
  }
  void reset() {
    fs::remove_all(project_);
    write_marked_tree(project_, "orig");
    fs::remove(log_);
    write_file(config_path_, "{\n  \"port\": 8000\n}\n");
  }
  // Waits (generously: the machine may be loaded or emulated) for the first
  // restart's start line, written while that replacement holds the lock.
  bool first_restart_started() {
    return pelmora::testing::wait_until([&] { return !log_lines().empty(); }, std::chrono::seconds(60));
  }

  TempDir dir_;
  fs::path project_ = dir_.path() / "proj/current";
  fs::path config_path_ = dir_.path() / "gw.json";
  fs::path log_ = dir_.path() / "restart.log";
};

// A's restart fails after 1.5 s; B comes while it runs. B waits for A's
// rollback, so the tree in place afterwards is the one acknowledged last.
// And the other way round.
TEST_F(ReplacementLock, SecondUploadWaitsForTheFirstToSettle) {
  struct Case {
    int a_exit, b_exit;
    int a_status, b_status;
    std::string in_place;
  } cases[] = {
      {1, 0, 500, 200, "B"},
      {0, 1, 200, 500, "A"},
  };
  ServerHarness h(config());
  for (const Case& c : cases) {
    SCOPED_TRACE("A exits " + std::to_string(c.a_exit));
    reset();
    TreeWatcher watcher(project_);
    int a = 0, b = 0;
    std::thread ta = upload(h, {"A", 1.5, c.a_exit}, a);
    // B comes while A's restart runs, however long A took to get there.
    EXPECT_TRUE(first_restart_started());
    std::thread tb = upload(h, {"B", 0.2, c.b_exit}, b);
    ta.join();
    tb.join();
    watcher.stop();
    EXPECT_EQ(a, c.a_status);
    EXPECT_EQ(b, c.b_status);
    EXPECT_EQ(log_lines(), (Lines{"start A 8000", "end A 8000", "start B 8000", "end B 8000"}));
    EXPECT_EQ(read_file(project_ / "marker"), c.in_place);
    expect_nothing_beside_the_project();
    EXPECT_EQ(watcher.faults(), Lines{});
    EXPECT_GT(watcher.samples(), 0);
  }
}

// Eight uploads (two of them with restarts that fail), two that are no
// archives and a configuration replacement, all at once.
TEST_F(ReplacementLock, ManyReplacementsAtOnceTakeTurns) {
  ServerHarness h(config());
  TreeWatcher watcher(project_);
  const int kUploads = 8;
  auto fails = [](int i) { return i == 2 || i == 5; };
  std::vector<int> status(kUploads);
  int bad[2] = {0, 0}, put = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kUploads; ++i) {
    threads.push_back(upload(h, {"U" + std::to_string(i), 0.1, fails(i)}, status[i]));
    if (i == 3) threads.push_back(put_config(h, 8001, put));
  }
  for (int& b : bad) {
    threads.emplace_back([&h, &b] {
      b = h.send(Verb::post, "/api/admin/project", multipart({{"file", "p.zip", "not an archive"}}),
                 multipart_headers()).status;
    });
  }
  for (auto& t : threads) t.join();
  watcher.stop();

  for (int i = 0; i < kUploads; ++i) EXPECT_EQ(status[i], fails(i) ? 500 : 200) << i;
  EXPECT_EQ(bad[0], 500);
  EXPECT_EQ(bad[1], 500);
  EXPECT_EQ(put, 200);
  Lines lines = log_lines();
  expect_one_at_a_time(lines);
  // Every upload's restart saw that upload in place, each once; the
  // configuration's restart (the first to see the new port) saw the tree
  // then in place. What stays is the last upload whose restart succeeded.
  std::set<std::string> restarted;
  std::string in_place = "orig";
  bool config_restarted = false;
  for (size_t i = 0; i < lines.size(); i += 2) {
    std::istringstream fields(lines[i].substr(6));
    std::string marker, port;
    fields >> marker >> port;
    if (port == "8001" && !config_restarted) {
      config_restarted = true;
      EXPECT_EQ(marker, in_place);
      continue;
    }
    EXPECT_TRUE(restarted.insert(marker).second) << marker;
    if (!fails(std::stoi(marker.substr(1)))) in_place = marker;
  }
  EXPECT_TRUE(config_restarted);
  EXPECT_EQ(restarted.size(), static_cast<size_t>(kUploads));
  EXPECT_EQ(read_file(project_ / "marker"), in_place);
  EXPECT_EQ(read_file(config_path_), "{\n  \"port\": 8001\n}\n");
  expect_nothing_beside_the_project();
  EXPECT_EQ(watcher.faults(), Lines{});
  EXPECT_GT(watcher.samples(), 0);
}

// The configuration replacement waits for the upload's restart and the
// upload for the configuration's; a failed upload leaves the configuration
// that came after it alone.
TEST_F(ReplacementLock, ConfigurationReplacementAndUploadTakeTurns) {
  struct Case {
    std::string what;
    bool upload_first;
    Upload upload;
    std::optional<std::string> orig_sleep;  // the configuration's restart lasts as long
    int upload_status;
    Lines log;
    std::string in_place;
  } cases[] = {
      {"upload first, its restart fails", true, {"A", 1.0, 1}, std::nullopt, 500,
       {"start A 8000", "end A 8000", "start orig 8001", "end orig 8001"}, "orig"},
      {"configuration first", false, {"B", 0, 0}, "1.0", 200,
       {"start orig 8001", "end orig 8001", "start B 8001", "end B 8001"}, "B"},
  };
  ServerHarness h(config());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    if (c.orig_sleep) write_file(project_ / "sleep", *c.orig_sleep);
    int up = 0, put = 0;
    std::thread first = c.upload_first ? upload(h, c.upload, up) : put_config(h, 8001, put);
    EXPECT_TRUE(first_restart_started());
    std::thread second = c.upload_first ? put_config(h, 8001, put) : upload(h, c.upload, up);
    first.join();
    second.join();
    EXPECT_EQ(up, c.upload_status);
    EXPECT_EQ(put, 200);
    EXPECT_EQ(log_lines(), c.log);
    EXPECT_EQ(read_file(project_ / "marker"), c.in_place);
    EXPECT_EQ(read_file(config_path_), "{\n  \"port\": 8001\n}\n");
    expect_nothing_beside_the_project();
  }
}

// An upload whose client hung up while it waited for its turn replaces
// nothing and runs no restart when its turn comes.
TEST_F(ReplacementLock, UploadWhoseClientLeftWhileWaitingDoesNothing) {
  ServerHarness h(config());
  int a = 0;
  std::thread ta = upload(h, {"A", 1.0, 0}, a);
  ASSERT_TRUE(pelmora::testing::wait_until([&] { return !log_lines().empty(); }, std::chrono::seconds(10)));

  boost::asio::io_context io;
  boost::asio::ip::tcp::socket b(io);
  b.connect({boost::asio::ip::make_address("127.0.0.1"), h.port()});
  const std::string body = multipart({{"file", "p.zip", archive({"B", 0, 0})}});
  const std::string head = "POST /api/admin/project HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
                           "boundary=" + kBoundary + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  boost::asio::write(b, boost::asio::buffer(head + body));
  // B is unpacked and waits: its staged tree is there, its archive gone.
  auto staged = [&](const std::string& prefix) {
    for (const auto& name : list_dir(project_.parent_path()))
      if (name.rfind(prefix, 0) == 0) return true;
    return false;
  };
  ASSERT_TRUE(pelmora::testing::wait_until(
      [&] { return staged(".pelmora-project-stage-") && !staged(".pelmora-project-upload-"); },
      std::chrono::seconds(10)));
  b.close();

  ta.join();
  EXPECT_EQ(a, 200);
  // B's turn came and went: its staged tree is deleted.
  EXPECT_TRUE(pelmora::testing::wait_until([&] { return !staged(".pelmora-project-stage-"); }, std::chrono::seconds(10)));
  EXPECT_EQ(log_lines(), (Lines{"start A 8000", "end A 8000"}));
  EXPECT_EQ(read_file(project_ / "marker"), "A");
  expect_nothing_beside_the_project();
}

// A request that ends between its swap and its commit or rollback (an
// exception on the way) must not leave the new tree in place.
TEST(Activation, DroppedUnfinishedRollsBack) {
  TempDir dir;
  const fs::path project = dir.path() / "project";
  for (std::string finish : {"none", "commit", "rollback"}) {
    SCOPED_TRACE(finish);
    fs::remove_all(project);
    write_marked_tree(project, "old");
    auto staged = storage::tempdir_in_parent(project, storage::kProjectStagePrefix);
    ASSERT_TRUE(staged.ok());
    write_marked_tree(staged->path(), "new");
    auto swapped = storage::activate_directory_swap(staged->path(), project);
    ASSERT_TRUE(swapped.ok());
    {
      std::shared_ptr<Activation> activation = make_activation(std::move(swapped).value());
      if (finish == "commit") {
        ASSERT_TRUE(activation->commit().ok());
      }
      if (finish == "rollback") {
        ASSERT_TRUE(activation->rollback().ok());
      }
    }
    EXPECT_EQ(read_file(project / "marker"), finish == "commit" ? "new" : "old");
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"project"});
  }
}

}  // namespace
}  // namespace pelmora::admin

// Project upload and download over a real listener, with real ZIP
// archives, restart scripts and a real mosquitto broker for the notice.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <zip.h>

#include <gtest/gtest.h>

#include "admin/storage/support.h"
#include "admin_fixture.h"
#include "common/json.h"
#include "testing/net.h"

// Declared here so spawn can hand each child the test's own environment, including the TMPDIR that
// SetUp points into the temporary directory.
extern char** environ;

namespace pelmora::admin {
namespace {

using namespace pelmora::admin::testing;
using Verb = boost::beast::http::verb;

// One archive entry for make_zip; a name ending in "/" becomes a directory entry and its data is
// never read.
struct Entry {
  std::string name;
  std::string data;  // ignored for names ending in "/"
};

// Builds the archive with libzip, truncating any file already at path, and returns its bytes read
// back from disk. Entries are added in order, and with ZIP_FL_OVERWRITE a repeated name replaces
// the earlier one. The buffer sources do not own their data, so the strings in entries must
// outlive zip_close, which they do. With a password, each file entry is set to AES-256, while
// directory entries skip encryption through the continue.
std::string make_zip(const fs::path& path, const std::vector<Entry>& entries,
                     const std::optional<std::string>& password = std::nullopt) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) throw std::runtime_error("zip_open");
  for (const auto& e : entries) {
    if (e.name.ends_with('/')) {
      zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
    zip_int64_t idx = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (password) zip_file_set_encryption(z, static_cast<zip_uint64_t>(idx), ZIP_EM_AES_256, password->c_str());
  }
  // libzip writes the archive only on close, so read_file must come after this.
  if (zip_close(z) != 0) throw std::runtime_error("zip_close");
  return read_file(path);
}

// Maps every path under root, relative to it, to the file's contents or "<dir>". For a project
// holding pages/a.json the result is {"pages": "<dir>", "pages/a.json": contents}. A std::map
// makes comparisons independent of the iteration order. A missing root sets ec, leaves the
// iterator at its end and gives an empty map.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    out[rel] = it->is_directory() ? "<dir>" : read_file(it->path());
  }
  return out;
}

using pelmora::testing::free_port;

// Starts argv[0], looked up in PATH, with stdout sent to stdout_path, which is truncated first. It
// returns the child's pid, or -1 if posix_spawnp fails. raw points into argv's strings, which is
// why argv is taken by value and outlives the call.
pid_t spawn(std::vector<std::string> argv, const std::string& stdout_path = "/dev/null") {
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, raw[0], &fa, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Polls every 20 ms until the limit passes and checks once more after it, so a condition met just
// at the deadline still counts.
bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// Each test gets a fresh temporary directory whose proj/current holds only old.txt, so a test can
// tell whether the old project survived or was replaced.
class ProjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TMPDIR is saved before being redirected to dir_/tmp, so the server's temporary files land
    // where tests can check that none remain. The password variable is cleared so that only
    // EncryptedArchives supplies one from the environment.
    if (const char* t = std::getenv("TMPDIR")) saved_tmpdir_ = t;
    write_file(dir_.path() / "proj/current/old.txt", "old");
    ::setenv("TMPDIR", dir_.str("tmp").c_str(), 1);
    fs::create_directories(dir_.path() / "tmp");
    ::unsetenv("PELMORA_MIVO_PASSWORD");
  }
  void TearDown() override {
    // An unset TMPDIR is left unset again instead of being set to an empty value.
    if (saved_tmpdir_) ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  // restart_body becomes the body of the restart script; the default "exit 0" makes every restart
  // succeed.
  AdminConfig config(const std::string& restart_body = "exit 0") {
    AdminConfig cfg;
    cfg.static_dir = dir_.str("web");
    cfg.config_path = dir_.str("gw.json");
    cfg.config_file = dir_.str("admin.json");
    cfg.project_dir = dir_.str("proj/current");
    cfg.mqtt_port = free_port();  // nothing listens there unless a test starts a broker
    cfg.restart_command = RestartCommand{write_script(dir_.path() / "restart.sh", restart_body), {}};
    return cfg;
  }
  Reply upload(ServerHarness& h, const std::vector<Part>& parts) {
    return h.send(Verb::post, "/api/admin/project", multipart(parts), multipart_headers());
  }
  // Every call rewrites the same tmp/made.zip, but the returned bytes are a copy, so earlier
  // results stay valid.
  std::string zip_of(const std::vector<Entry>& entries, const std::optional<std::string>& pw = std::nullopt) {
    return make_zip(dir_.path() / "tmp/made.zip", entries, pw);
  }
  std::optional<std::string> saved_tmpdir_;
  TempDir dir_;
};

TEST_F(ProjectTest, UploadSwapsTheProjectAndPublishesOneNotice) {
  AdminConfig cfg = config();
  // A broker of our own, with a subscriber on the notice topic.
  uint16_t port = cfg.mqtt_port;
  std::string log = dir_.str("broker.log");
  // The broker's user option names the account running the test.
  const char* user = ::getpwuid(::geteuid())->pw_name;
  write_file(dir_.path() / "broker.conf", "listener " + std::to_string(port) +
                                              " 127.0.0.1\nallow_anonymous true\nuser " + user +
                                              "\nlog_dest file " + log + "\nlog_type all\n");
  pid_t broker = spawn({PELMORA_TEST_MOSQUITTO, "-c", dir_.str("broker.conf")});
  ASSERT_GT(broker, 0);
  // The broker is only usable once its log reports the listening socket; subscribing earlier could
  // fail.
  ASSERT_TRUE(wait_for([&] { return read_file(log).find("Opening ipv4 listen socket") != std::string::npos; },
                       std::chrono::seconds(10)));
  std::string sub_out = dir_.str("sub.out");
  // The subscriber exits after one message (-C 1) or after 20 seconds (-W 20), and writes what it
  // got to sub_out.
  pid_t sub = spawn({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port), "-t", "UI/topic", "-q", "1",
                     "-C", "1", "-W", "20"},
                    sub_out);
  // Waiting for the broker to log the subscription ensures the notice sent during the upload is
  // not published before anyone listens.
  ASSERT_TRUE(wait_for([&] { return read_file(log).find("Received SUBSCRIBE") != std::string::npos; },
                       std::chrono::seconds(10)));

  ServerHarness h(cfg);
  std::string zip = zip_of({{"pages/", ""}, {"pages/a.json", "{\"a\":1}"}, {"handsets.json", "[]"}});
  // The "note" part has no file name and is not named "file", so the upload ignores it.
  Reply r = upload(h, {{"note", std::nullopt, "skipped"}, {"file", "Project.MIVO", zip}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"message":"project uploaded"})");
  // old.txt is gone: the archive's tree replaces the project rather than being merged into it.
  EXPECT_EQ(tree(dir_.path() / "proj/current"),
            (std::map<std::string, std::string>{{"pages", "<dir>"}, {"pages/a.json", "{\"a\":1}"}, {"handsets.json", "[]"}}));
  // No staging or backup directory is left beside current.
  EXPECT_EQ(list_dir(dir_.path() / "proj"), std::vector<std::string>{"current"});

  int status = 0;
  // The subscriber exits either after receiving a message or after its timeout; the message
  // contents are checked next.
  ASSERT_TRUE(wait_for([&] { return ::waitpid(sub, &status, WNOHANG) == sub; }, std::chrono::seconds(10)));
  EXPECT_EQ(read_file(sub_out), "{\"Status\":\"publish success\",\"TypeMessage\":\"status project\"}\n");
  EXPECT_NE(read_file(log).find("Received PUBLISH from pelmora-admin-"), std::string::npos);
  ::kill(broker, SIGTERM);
  ::waitpid(broker, &status, 0);
}

TEST_F(ProjectTest, RestartFailureRestoresThePreviousProject) {
  std::string seen = dir_.str("seen.txt");
  // The script records what new.txt holds while the restart runs, then fails, which forces a
  // rollback.
  ServerHarness h(config("cat " + dir_.str("proj/current/new.txt") + " > " + seen + "; exit 1"));
  Reply r = upload(h, {{"file", "p.zip", zip_of({{"new.txt", "new"}})}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"internal server error"})");
  EXPECT_EQ(read_file(seen), "new");  // the new project was in place during the restart
  // After the rollback the old project is back exactly as it was.
  EXPECT_EQ(tree(dir_.path() / "proj/current"), (std::map<std::string, std::string>{{"old.txt", "old"}}));
  EXPECT_EQ(list_dir(dir_.path() / "proj"), std::vector<std::string>{"current"});

  // Without a project directory the new one comes with no backup, and goes again.
  fs::remove_all(dir_.path() / "proj");
  // With no project to back up, the failed restart leaves no project tree behind.
  EXPECT_EQ(upload(h, {{"file", "p.zip", zip_of({{"new.txt", "new"}})}}).status, 500);
  EXPECT_TRUE(list_dir(dir_.path() / "proj").empty());
}

TEST_F(ProjectTest, UploadRefusals) {
  std::string good = zip_of({{"a.txt", "a"}});
  std::string dirs_only = zip_of({{"d/", ""}, {"d/e/", ""}});
  // Both names point outside the project, so both are dropped and no file entries remain.
  std::string unsafe = zip_of({{"../evil.txt", "x"}, {"/abs.txt", "y"}});
  struct Case {
    std::string name;
    std::vector<Part> parts;
    int status;
    std::string error;
  } cases[] = {
      {"bad extension", {{"file", "p.rar", good}}, 400, "only .mivo or .zip allowed"},
      {"extension without dot", {{"file", "pzip", good}}, 400, "only .mivo or .zip allowed"},
      {"no file part", {{"password", std::nullopt, "x"}}, 400, "file is required"},
      {"directories only", {{"file", "p.zip", dirs_only}}, 400, "archive did not contain any project files"},
      {"unsafe names only", {{"file", "p.zip", unsafe}}, 400, "archive did not contain any project files"},
      {"not an archive", {{"file", "p.zip", "hello"}}, 500, "internal server error"},
      {"bad name after a good part", {{"file", "a.zip", good}, {"file", "b.exe", good}}, 400, "only .mivo or .zip allowed"},
  };
  ServerHarness h(config());
  for (const auto& c : cases) {
    Reply r = upload(h, c.parts);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, json::dump(json::Json{{"error", c.error}})) << c.name;
    // No refusal touches the project in place or leaves anything beside it.
    EXPECT_EQ(tree(dir_.path() / "proj/current"), (std::map<std::string, std::string>{{"old.txt", "old"}})) << c.name;
    EXPECT_EQ(list_dir(dir_.path() / "proj"), std::vector<std::string>{"current"}) << c.name;
  }
  // The "../evil.txt" entry wrote nothing at the temporary directory's root either.
  EXPECT_FALSE(fs::exists(dir_.path() / "evil.txt"));
  // A "file" part without a file name is taken whatever it is called.
  EXPECT_EQ(upload(h, {{"file", std::nullopt, good}}).status, 200);
  // Only the extension is checked, so a file name that is nothing but ".zip" is accepted.
  EXPECT_EQ(upload(h, {{"file", ".zip", good}}).status, 200);
}

TEST_F(ProjectTest, NoRestartCommandIsRefusedBeforeAnythingIsWritten) {
  AdminConfig cfg = config();
  // Dropping the restart command makes the upload answer 409 without writing anything.
  cfg.restart_command.reset();
  ServerHarness h(cfg);
  Reply r = upload(h, {{"file", "p.zip", zip_of({{"a.txt", "a"}})}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body,
            R"({"error":"project upload requires a configured restart command because runtime does not hot-reload it"})");
  EXPECT_EQ(list_dir(dir_.path() / "proj"), std::vector<std::string>{"current"});
  // A non-multipart body gets 400 here, not 409.
  EXPECT_EQ(h.send(Verb::post, "/api/admin/project", "x", {{"content-type", "text/plain"}}).status, 400);
}

TEST_F(ProjectTest, PartAndBodyLimits) {
  std::string zip = zip_of({{"a.txt", std::string(1000, 'a')}});
  // A part limit equal to the archive's size passes and one byte less fails. The error text stays
  // "max 500MB" whatever limit is configured.
  for (auto [limit, status, error] : {std::tuple{zip.size(), 200, std::string()},
                                      {zip.size() - 1, 400, std::string("file too large (max 500MB)")}}) {
    AdminServerOptions opts;
    opts.upload_part_limit = limit;
    ServerHarness h(config(), opts);
    Reply r = upload(h, {{"file", "p.zip", zip}});
    EXPECT_EQ(r.status, status);
    if (!error.empty()) {
      EXPECT_EQ(r.body, json::dump(json::Json{{"error", error}}));
    }
    EXPECT_EQ(list_dir(dir_.path() / "proj"), std::vector<std::string>{"current"});
  }
  // Two parts each within the part limit, together over the body limit:
  // the multipart reader fails.
  AdminServerOptions opts;
  opts.upload_part_limit = zip.size();
  // A body limit of 1.5 times the archive lies between one part and two. For a 1200-byte archive
  // it is 1800, below the 2400 bytes of the two parts plus multipart framing.
  opts.protected_body_limit = zip.size() + zip.size() / 2;
  ServerHarness h(config(), opts);
  Reply r = upload(h, {{"file", "p.zip", zip}, {"file", "p.zip", zip}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(list_dir(dir_.path() / "proj"), std::vector<std::string>{"current"});
}

TEST_F(ProjectTest, EncryptedArchives) {
  // The single file entry is encrypted with AES-256 under "pw".
  std::string locked = zip_of({{"secret.txt", "s3cr3t content"}}, std::string("pw"));
  std::string plain = make_zip(dir_.path() / "tmp/plain.zip", {{"plain.txt", "p"}});
  ServerHarness h(config());
  struct Case {
    std::string name;
    std::vector<Part> parts;
    int status;
  } cases[] = {
      {"wrong password", {{"password", std::nullopt, "nope"}, {"file", "p.zip", locked}}, 400},
      {"no password", {{"file", "p.zip", locked}}, 500},
      {"last password part counts",
       {{"password", std::nullopt, "pw"}, {"file", "p.zip", locked}, {"password", std::nullopt, "nope"}}, 400},
      {"right password", {{"password", std::nullopt, "nope"}, {"file", "p.zip", locked}, {"password", std::nullopt, "pw"}}, 200},
      {"password for a plain archive", {{"password", std::nullopt, "pw"}, {"file", "p.zip", plain}}, 200},
  };
  for (const auto& c : cases) {
    Reply r = upload(h, c.parts);
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.body;
  }
  Reply wrong = upload(h, {{"password", std::nullopt, "nope"}, {"file", "p.zip", locked}});
  EXPECT_EQ(wrong.body, R"({"error":"invalid password for archive"})");

  // An empty password part lets the environment decide, trimmed.
  ::setenv("PELMORA_MIVO_PASSWORD", "  pw \t", 1);
  // The empty password part defers to PELMORA_MIVO_PASSWORD, and trimming "  pw \t" gives "pw",
  // which opens the archive.
  EXPECT_EQ(upload(h, {{"password", std::nullopt, ""}, {"file", "p.zip", locked}}).status, 200);
  EXPECT_EQ(read_file(dir_.path() / "proj/current/secret.txt"), "s3cr3t content");
}

// Archives as other tools write them: a stored AE-2 entry of 20 bytes and
// more (CRC zero) is accepted once its code matches, and a name holding a
// NUL is skipped rather than cut or rewritten.
TEST_F(ProjectTest, AesStoredEntriesAndNamesWithNul) {
  using storage::testing::AesOptions;
  ServerHarness h(config());
  const fs::path made = dir_.path() / "tmp/aes.zip";
  const std::string stored(4096, 's');
  storage::testing::write_independent_zip(made,
                                          {{"stored.bin", stored, 0, AesOptions{.strength = 3, .version = 2}},
                                           {"small.txt", "tiny", 8, AesOptions{.strength = 3, .version = 2}},
                                           {std::string("ok\0../../evil9.txt", 18), "evil"}},
                                          "pw");
  Reply r = upload(h, {{"password", std::nullopt, "pw"}, {"file", "p.mivo", read_file(made)}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(tree(dir_.path() / "proj/current"),
            (std::map<std::string, std::string>{{"small.txt", "tiny"}, {"stored.bin", stored}}));
  // The NUL name was neither written under its tail nor under any other path inside the temporary
  // directory.
  for (const auto& e : fs::recursive_directory_iterator(dir_.path())) EXPECT_NE(e.path().filename(), "evil9.txt");
}

TEST_F(ProjectTest, DownloadPacksTheProjectDirectory) {
  // Removing old.txt leaves exactly one directory and one file to pack.
  fs::remove_all(dir_.path() / "proj/current");
  write_file(dir_.path() / "proj/current/d/f.txt", "file body");
  ServerHarness h(config());
  Reply r = h.get("/api/admin/project");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/zip");
  EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"project.mivo\"");
  // Packing leaves no temporary file behind in TMPDIR.
  EXPECT_TRUE(list_dir(dir_.path() / "tmp").empty());

  write_file(dir_.path() / "dl.zip", r.body);
  int err = 0;
  zip_t* z = zip_open(dir_.str("dl.zip").c_str(), ZIP_RDONLY, &err);
  ASSERT_NE(z, nullptr);
  ASSERT_EQ(zip_get_num_entries(z, 0), 2);
  const auto stamps = storage::testing::dos_stamps(dir_.path() / "dl.zip");
  struct Want {
    const char* name;
    uint32_t mode;
    uint16_t method;
  } want[] = {{"d/", 040755, ZIP_CM_STORE}, {"d/f.txt", 0100644, ZIP_CM_DEFLATE}};
  for (zip_uint64_t i = 0; i < 2; ++i) {
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(z, i, 0, &st), 0);
    EXPECT_STREQ(st.name, want[i].name);
    EXPECT_EQ(st.comp_method, want[i].method) << st.name;
    zip_uint8_t opsys;
    zip_uint32_t attr;
    zip_file_get_external_attributes(z, i, 0, &opsys, &attr);
    EXPECT_EQ(opsys, ZIP_OPSYS_UNIX);
    EXPECT_EQ(attr >> 16, want[i].mode) << st.name;
    ASSERT_TRUE(stamps.count(st.name)) << st.name;
    // Every entry carries the same fixed DOS timestamp, whatever the files' real times are.
    EXPECT_TRUE(stamps.at(st.name) == storage::testing::kDosEpoch) << st.name;
  }
  zip_close(z);

  // The archive goes back in through the upload unchanged.
  Reply back = upload(h, {{"file", "project.mivo", r.body}});
  EXPECT_EQ(back.status, 200);
  EXPECT_EQ(tree(dir_.path() / "proj/current"),
            (std::map<std::string, std::string>{{"d", "<dir>"}, {"d/f.txt", "file body"}}));
}

TEST_F(ProjectTest, DownloadFailures) {
  ServerHarness h(config());
  // A symlink in the project makes the download fail.
  fs::create_symlink("old.txt", dir_.path() / "proj/current/link");
  EXPECT_EQ(h.get("/api/admin/project").status, 500);
  // A missing project directory also gives 500, and neither failure leaves a temporary file.
  fs::remove_all(dir_.path() / "proj/current");
  EXPECT_EQ(h.get("/api/admin/project").status, 500);
  EXPECT_TRUE(list_dir(dir_.path() / "tmp").empty());
  fs::create_directories(dir_.path() / "proj/current");
  // An empty project still downloads, as an archive with no entries.
  Reply empty = h.get("/api/admin/project");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body.size(), 22u);  // an end record alone
}

}  // namespace
}  // namespace pelmora::admin

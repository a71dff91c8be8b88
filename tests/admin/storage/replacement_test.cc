/*
 * Tests the storage layer's staged writes and atomic replacements: staging files and directories
 * created beside a target, file replacements that keep a backup and a journal until they are
 * committed or rolled back, JSON writes, and directory swaps. Each test builds files in a private
 * TempDir, activates a replacement, and checks the names left in the parent directory. It then
 * finishes the activation by calling commit or rollback on the moved result and checks that only
 * the target remains. Some tests run their body under a system-call filter through run_filtered
 * and report failure as a small integer code. Where filters are unsupported, those tests are
 * skipped.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "admin/storage/directories.h"
#include "admin/storage/files.h"
#include "admin/storage/journal.h"
#include "admin/storage/staging.h"
#include "admin/storage/util.h"
#include "admin/storage/support.h"
#include "admin/storage/tree_watcher.h"
#include "testing/file_times.h"
#include "testing/seccomp.h"

namespace pelmora::admin::storage {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::names_in;
using testing::read_file;
using testing::TempDir;
using testing::tree;
using testing::write_file;

// The backup kept beside `target`, found by its name as recovery finds it.
std::optional<fs::path> backup_of(const fs::path& target) {
  // Backup names end in a random suffix and cannot be predicted, so the parent's sorted names are
  // each tested with is_backup_name. The first match is returned, which is enough only while a
  // target has at most one backup.
  for (const std::string& name : names_in(target.parent_path())) {
    if (is_backup_name(name, target)) return target.parent_path() / name;
  }
  return std::nullopt;
}

// The "x" name only makes dir the parent. The guard is released so the staged file outlives the
// StagedFile, leaving its deletion to whoever consumes the path.
fs::path stage_file(const fs::path& dir, const std::string& content) {
  Result<StagedFile> f = tempfile_in_parent(dir / "x", ".pelmora-write-");
  EXPECT_TRUE(f.ok());
  EXPECT_TRUE(f->write_all(content).ok());
  return std::move(*f).into_guard().release();
}

TEST(Names, RandomPartsAndBackups) {
  // Two backup_path calls for the same target must differ, because each ends in a fresh version-4
  // UUID (the third group starts with 4, the fourth with 8, 9, a or b).
  EXPECT_TRUE(std::regex_match(random_part(), std::regex("[A-Za-z0-9]{6}")));
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_NE(backup_path("/srv/app/config.json"), backup_path("/srv/app/config.json"));

  // Each case gives a target, the directory its backup must sit in, and the fixed name prefix
  // before the UUID. A trailing slash still names "project" in /srv/app, and the invalid byte \xff
  // comes out as U+FFFD, encoded EF BF BD.
  struct Case {
    std::string target;
    std::string dir;
    std::string name;
  } cases[] = {
      {"/srv/app/config.json", "/srv/app", ".config.json.backup-"},
      {"/srv/app/project/", "/srv/app", ".project.backup-"},
      {"/srv/app/..", "/srv/app", ".backup.backup-"},
      {"/srv/app/bad\xff.json", "/srv/app", ".bad\xEF\xBF\xBD.json.backup-"},
  };
  for (const Case& c : cases) {
    fs::path b = backup_path(c.target);
    EXPECT_EQ(b.parent_path().string(), c.dir) << c.target;
    std::string file = b.filename().string();
    // rfind with position 0 is a starts-with test. ASSERT ends the loop here, since cutting the
    // prefix off a name that lacks it would make the UUID check meaningless.
    ASSERT_EQ(file.rfind(c.name, 0), 0u) << c.target << " gave " << file;
    // Whatever follows the prefix must be exactly one UUID, with no extension or extra characters.
    EXPECT_TRUE(std::regex_match(file.substr(c.name.size()), uuid)) << file;
  }
}

TEST(Staging, CreatesParentsAndPrefixedNamesAndGuardsDelete) {
  TempDir tmp;
  fs::path target = tmp / "a/b/project";
  // The missing parents a/b are created. The directory name is the prefix plus six alphanumerics,
  // as random_part yields.
  Result<StagedPath> dir = tempdir_in_parent(target, ".pelmora-project-stage-");
  ASSERT_TRUE(dir.ok()) << dir.error().render();
  EXPECT_EQ(dir->path().parent_path(), tmp / "a/b");
  EXPECT_TRUE(std::regex_match(dir->path().filename().string(), std::regex("\\.pelmora-project-stage-[A-Za-z0-9]{6}")));
  write_file(dir->path() / "deep/file", "x");

  Result<StagedFile> file = tempfile_in_parent(target, ".pelmora-project-upload-");
  ASSERT_TRUE(file.ok());
  // New staged files get 0600 filtered by the process umask; with umask 022 that is still 0600,
  // with 077 it is 0600 as well.
  EXPECT_EQ(mode_of(file->path()), 0600u & ~testing::current_umask());
  fs::path dir_path = dir->path(), file_path = file->path();
  { StagedPath drop = std::move(*dir); }
  { StagedFile drop = std::move(*file); }
  // Destroying each guard in its inner scope deletes what it holds, including the nested
  // deep/file, and leaves a/b empty.
  EXPECT_FALSE(fs::exists(dir_path));
  EXPECT_FALSE(fs::exists(file_path));
  EXPECT_EQ(names_in(tmp / "a/b"), std::vector<std::string>{});
}

TEST(Staging, RootTargetHasNoParent) {
  // "/" has no parent, so both staging calls fail with a single-message chain, and
  // activate_write_text fails too.
  Result<StagedPath> dir = tempdir_in_parent("/", ".pelmora-x-");
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().chain(), std::vector<std::string>{"path has no parent directory"});
  Result<StagedFile> file = tempfile_in_parent("/", ".pelmora-x-");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().message(), "path has no parent directory");
  EXPECT_FALSE(activate_write_text("/", "x").ok());
}

TEST(FileReplacement, NewTargetRecordsNoBackupAndRollbackDeletesIt) {
  TempDir tmp;
  fs::path target = tmp / "sub/new.json";
  Result<ActivatedFileReplacements> a = activate_write_text(target, "new");
  ASSERT_TRUE(a.ok()) << a.error().render();
  EXPECT_FALSE(backup_of(target).has_value());
  EXPECT_EQ(read_file(target), "new");
  // The journal holds the replacement until it is finished.
  EXPECT_EQ(names_in(tmp / "sub"), (std::vector<std::string>{".new.json.pelmora-journal", "new.json"}));
  ASSERT_TRUE(std::move(*a).rollback().ok());
  // Rollback of a target that did not exist deletes it and its journal; the created "sub"
  // directory itself stays, as names_in needs it to exist.
  EXPECT_EQ(names_in(tmp / "sub"), std::vector<std::string>{});

  Result<ActivatedFileReplacements> b = activate_write_text(target, "again");
  ASSERT_TRUE(b.ok());
  ASSERT_TRUE(std::move(*b).commit().ok());
  EXPECT_EQ(names_in(tmp / "sub"), std::vector<std::string>{"new.json"});
}

TEST(FileReplacement, ExistingTargetCommitAndRollback) {
  TempDir tmp;
  fs::path target = tmp / "config.json";
  write_file(target, "old");
  ::chmod(target.c_str(), 0640);

  // An explicit mode such as 0604 is set exactly. The backup keeps the old content and its old
  // 0640 mode, and rollback restores both.
  Result<ActivatedFileReplacements> a = activate_write_text(target, "new", 0604);
  ASSERT_TRUE(a.ok()) << a.error().render();
  ASSERT_TRUE(backup_of(target).has_value());
  const fs::path backup = *backup_of(target);
  EXPECT_EQ(read_file(backup), "old");
  EXPECT_EQ(mode_of(backup), 0640u);
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0604u);  // exact, the umask does not apply
  EXPECT_EQ(names_in(tmp.path()),
            (std::vector<std::string>{backup.filename().string(), ".config.json.pelmora-journal", "config.json"}));
  ASSERT_TRUE(std::move(*a).rollback().ok());
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"config.json"});
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(mode_of(target), 0640u);

  Result<ActivatedFileReplacements> b = activate_write_text(target, "newer");
  ASSERT_TRUE(b.ok());
  // Without an explicit mode the new file gets 0600 under the umask, not the mode of the file it
  // replaces.
  EXPECT_EQ(mode_of(target), 0600u & ~testing::current_umask());
  ASSERT_TRUE(std::move(*b).commit().ok());
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"config.json"});
  EXPECT_EQ(read_file(target), "newer");
}

// The target, its directory and the one above dated 2040: on 32-bit ARM
// the stat family fails for them with the system's 32-bit time_t. The
// replacement, its rollback and new parents below them work all the same.
TEST(FileReplacement, FilesDatedAfter2038) {
  TempDir tmp;
  // Nanoseconds since the epoch; the seconds part, 2214131696, exceeds 2^31 = 2147483648 and so
  // does not fit a signed 32-bit time_t.
  constexpr int64_t k2040 = 2214131696'000'000'000;  // 2040-02-29T12:34:56Z
  const fs::path target = tmp / "etc/config.json";
  write_file(target, "old");
  // Dates the target, its directory etc and the temporary root.
  for (const fs::path& p : {target, target.parent_path(), tmp.path()}) {
    ASSERT_TRUE(pelmora::testing::set_file_time(p.string(), k2040)) << p;
  }
  Result<ActivatedFileReplacements> a = activate_write_text(target, "new");
  ASSERT_TRUE(a.ok()) << a.error().render();
  EXPECT_EQ(read_file(target), "new");
  ASSERT_TRUE(std::move(*a).rollback().ok());
  EXPECT_EQ(read_file(target), "old");

  // The new parents a and b are created below the dated etc directory.
  Result<ActivatedFileReplacements> b = activate_write_text(tmp / "etc/a/b/new.json", "x");
  ASSERT_TRUE(b.ok()) << b.error().render();
  ASSERT_TRUE(std::move(*b).commit().ok());
  EXPECT_EQ(read_file(tmp / "etc/a/b/new.json"), "x");
}

TEST(FileReplacement, AtomicJsonLeavesOneFileWithSortedIndentedText) {
  TempDir tmp;
  fs::path target = tmp / "admin-config.json";
  write_file(target, "{}\n");
  nlohmann::json v = {{"zeta", 1}, {"alpha", {{"b", true}, {"a", nullptr}}}, {"list", nlohmann::json::array()}};
  // Keys come out sorted, alpha before list before zeta, with two-space indents and a final line
  // feed. Only the target remains afterwards, so nothing staged or backed up is left.
  ASSERT_TRUE(atomic_write_json(target, v, 0600).ok());
  EXPECT_EQ(read_file(target),
            "{\n  \"alpha\": {\n    \"a\": null,\n    \"b\": true\n  },\n  \"list\": [],\n  \"zeta\": 1\n}\n");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"admin-config.json"});

  // No file yet: an empty object and a line feed.
  ASSERT_TRUE(atomic_write_json(tmp / "fresh/a.json", nlohmann::json::object(), 0600).ok());
  EXPECT_EQ(read_file(tmp / "fresh/a.json"), "{}\n");
  // Invalid UTF-8 is written with U+FFFD instead of failing.
  EXPECT_EQ(pretty_json_text(nlohmann::json("bad\xff")), "\"bad\xEF\xBF\xBD\"\n");
}

TEST(FileReplacement, SecondParentFailingPutsFirstBack) {
  TempDir tmp;
  write_file(tmp / "one.json", "old one");
  write_file(tmp / "blocker", "a file, not a directory");
  fs::path s1 = stage_file(tmp.path(), "new one");
  fs::path s2 = stage_file(tmp.path(), "new two");

  // Both replacements go in one call. The first is already done when the second cannot create its
  // parent, because "blocker" is a file.
  Result<ActivatedFileReplacements> a = activate_file_replacements({
      {std::nullopt, s1, tmp / "one.json"},
      {std::nullopt, s2, tmp / "blocker/sub/two.json"},
  });
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().message(), "create parent directory " + (tmp / "blocker/sub").string());
  EXPECT_EQ(read_file(tmp / "one.json"), "old one");
  // Staged files are their owners' to delete; no backup remains.
  std::vector<std::string> names = names_in(tmp.path());
  for (const std::string& n : names) EXPECT_EQ(n.find(".backup-"), std::string::npos) << n;
  // The first target is put back from its backup. Its staged file is still present, since staged
  // files stay with their owners.
  EXPECT_TRUE(fs::exists(s1));
}

TEST(FileReplacement, SecondRenameFailingRestoresBothAndRemovesStaged) {
  TempDir tmp;
  write_file(tmp / "one.json", "old one");
  write_file(tmp / "two.json", "old two");
  fs::path s1 = stage_file(tmp.path(), "new one");
  // This staged path never exists, so the second rename fails after one.json has already been
  // replaced.
  fs::path s2 = tmp / ".pelmora-write-gone00";  // never created

  Result<ActivatedFileReplacements> a = activate_file_replacements({
      {std::nullopt, s1, tmp / "one.json"},
      {std::nullopt, s2, tmp / "two.json"},
  });
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().message(),
            "replace staged file " + s2.string() + " -> " + (tmp / "two.json").string());
  // The chain has two entries: the rename message and, beneath it, its cause.
  EXPECT_EQ(a.error().chain().size(), 2u);
  // Both targets hold their old content, and s1 is gone because it was renamed onto one.json
  // before the rollback.
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"one.json", "two.json"}));
  EXPECT_EQ(read_file(tmp / "one.json"), "old one");
  EXPECT_EQ(read_file(tmp / "two.json"), "old two");
}

TEST(FileReplacement, RollbackCopesWithVanishedVersions) {
  TempDir tmp;
  fs::path target = tmp / "c.json";
  write_file(target, "old");
  {
    Result<ActivatedFileReplacements> a = activate_write_text(target, "new");
    ASSERT_TRUE(a.ok());
    // With the new version deleted, rollback still succeeds and restores the old content from the
    // backup.
    fs::remove(target);  // someone else deleted the new version
    ASSERT_TRUE(std::move(*a).rollback().ok());
    EXPECT_EQ(read_file(target), "old");
  }
  {
    Result<ActivatedFileReplacements> a = activate_write_text(target, "new");
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(backup_of(target).has_value());
    // With the backup gone, rollback removes the new target and its journal and still reports
    // success, leaving an empty directory.
    fs::remove(*backup_of(target));  // the backup vanished
    ASSERT_TRUE(std::move(*a).rollback().ok());
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{});
  }
}

// Where the file system has no hard links the old version is copied to the
// backup name, with its mode, and the target is never missing.
TEST(FileReplacement, WithoutHardLinksTheBackupIsACopy) {
  TempDir tmp;
  fs::path target = tmp / "gw.json";
  write_file(target, "old");
  ::chmod(target.c_str(), 0640);
  // Every linkat call fails with EPERM inside the filtered run. The plain link call exists only on
  // some architectures, hence the ifdef.
  std::vector<pelmora::testing::SyscallRule> no_links = {{__NR_linkat, pelmora::testing::fail_with(EPERM)}};
#ifdef __NR_link
  no_links.push_back({__NR_link, pelmora::testing::fail_with(EPERM)});
#endif
  int rc = pelmora::testing::run_filtered(no_links, [&] {
    // Linking a nonexistent path would otherwise fail with ENOENT, so EPERM proves the filter is
    // in force. Code 9 reports that it is not.
    if (::link("/nonexistent-a", "/nonexistent-b") == 0 || errno != EPERM) return 9;  // the filter holds
    Result<ActivatedFileReplacements> a = activate_write_text(target, "new");
    // Codes 1 to 4 name the step that failed, so a nonzero rc points at the broken stage.
    if (!a.ok() || !backup_of(target) || read_file(*backup_of(target)) != "old") return 1;
    if (mode_of(*backup_of(target)) != 0640u || read_file(target) != "new") return 2;
    if (!std::move(*a).rollback().ok() || read_file(target) != "old" || mode_of(target) != 0640u) return 3;
    Result<ActivatedFileReplacements> b = activate_write_text(target, "newer");
    if (!b.ok() || !std::move(*b).commit().ok()) return 4;
    return 0;
  });
  // Skips only when run_filtered reports that the system cannot install filters.
  if (rc == pelmora::testing::kFilterUnsupported) GTEST_SKIP() << "no system-call filters here";
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(read_file(target), "newer");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"gw.json"});
}

// A journal left by an earlier replacement that nobody finished is never
// overwritten: the next replacement of that target is refused.
TEST(FileReplacement, UnfinishedEarlierReplacementRefusesTheNext) {
  TempDir tmp;
  fs::path target = tmp / "gw.json";
  write_file(target, "old");
  // Any existing journal, even one holding just "{}", blocks activation. The target and that
  // journal are left as they were.
  write_file(journal_path(target), "{}");
  Result<ActivatedFileReplacements> a = activate_write_text(target, "new");
  ASSERT_FALSE(a.ok());
  EXPECT_NE(a.error().render().find("was left unfinished"), std::string::npos) << a.error().render();
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{".gw.json.pelmora-journal", "gw.json"}));
}

TEST(FileReplacement, CommitStopsAtBackupThatCannotBeRemoved) {
  TempDir tmp;
  write_file(tmp / ".later.backup-x", "later backup");
  // A path that stat accepts and unlink refuses, even for root.
  ActivatedFileReplacements a({{tmp / "first", fs::path("/proc/self/status")},
                               {tmp / "later", tmp / ".later.backup-x"}});
  Status s = std::move(a).commit();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "remove file /proc/self/status");
  EXPECT_TRUE(fs::exists(tmp / ".later.backup-x"));
}

TEST(DirectorySwap, InstallsCommitsAndRollsBack) {
  TempDir tmp;
  fs::path project = tmp / "www/project";
  write_file(project / "old.txt", "old");
  // The first round commits and the second rolls back. The second round's "before" is therefore
  // the tree the first round installed.
  for (bool commit : {true, false}) {
    Result<StagedPath> staged = tempdir_in_parent(project, ".pelmora-project-stage-");
    ASSERT_TRUE(staged.ok());
    write_file(staged->path() / "new/file.txt", "new");
    auto before = tree(project);
    Result<ActivatedDirectorySwap> swap = activate_directory_swap(staged->path(), project);
    ASSERT_TRUE(swap.ok()) << swap.error().render();
    ASSERT_TRUE(backup_of(project).has_value());
    fs::path backup = *backup_of(project);
    // The backup holds the previous tree exactly, and the staged tree is now at the target.
    EXPECT_EQ(tree(backup), before);
    EXPECT_EQ(read_file(project / "new/file.txt"), "new");
    // The staged directory was moved into place, so resetting the guard deletes nothing.
    staged->reset();  // the guard finds nothing left
    if (commit) {
      ASSERT_TRUE(std::move(*swap).commit().ok());
      EXPECT_EQ(tree(project), (std::map<std::string, std::string>{{"new", "<dir>"}, {"new/file.txt", "new"}}));
    } else {
      ASSERT_TRUE(std::move(*swap).rollback().ok());
      EXPECT_EQ(tree(project), before);
    }
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_EQ(names_in(tmp / "www"), std::vector<std::string>{"project"});
  }
}

TEST(DirectorySwap, MissingTargetCreatesParentAndRollbackRemovesIt) {
  TempDir tmp;
  Result<StagedPath> staged = tempdir_in_parent(tmp / "x", ".pelmora-project-stage-");
  ASSERT_TRUE(staged.ok());
  write_file(staged->path() / "a.txt", "a");
  fs::path project = tmp / "new/parent/project";
  Result<ActivatedDirectorySwap> swap = activate_directory_swap(staged->path(), project);
  ASSERT_TRUE(swap.ok()) << swap.error().render();
  // A missing target is not backed up. Rollback removes the installed tree but keeps the parents
  // it created.
  EXPECT_FALSE(backup_of(project).has_value());
  EXPECT_EQ(read_file(project / "a.txt"), "a");
  ASSERT_TRUE(std::move(*swap).rollback().ok());
  EXPECT_FALSE(fs::exists(project));
  EXPECT_TRUE(fs::is_directory(tmp / "new/parent"));
}

TEST(DirectorySwap, FailedRenameMovesTheOldTreeBack) {
  TempDir tmp;
  fs::path project = tmp / "project";
  write_file(project / "keep.txt", "keep");
  fs::path staged = tmp / ".pelmora-project-stage-none00";
  // This staged directory never exists, so the swap fails. The old tree must still be at the
  // target with nothing left beside it.
  Result<ActivatedDirectorySwap> swap = activate_directory_swap(staged, project);
  ASSERT_FALSE(swap.ok());
  EXPECT_EQ(swap.error().message(), "replace staged directory " + staged.string() + " -> " + project.string());
  EXPECT_EQ(read_file(project / "keep.txt"), "keep");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"project"});
}

// A reader of the target all through many swaps, commits and rollbacks
// never finds it missing or holding parts of two trees, and nothing staged
// or backed up stays beside it.
TEST(DirectorySwap, ReaderAlwaysFindsOneWholeTree) {
  TempDir tmp;
  const fs::path project = tmp / "www/project";
  testing::write_marked_tree(project, "v0");
  // The watcher keeps reading the project while the rounds run. Its faults list what it saw
  // missing or mixed, and samples counts its reads.
  testing::TreeWatcher watcher(project);
  std::string current = "v0";
  for (int round = 1; round <= 300; ++round) {
    const std::string marker = "v" + std::to_string(round);
    Result<StagedPath> staged = tempdir_in_parent(project, ".pelmora-project-stage-");
    ASSERT_TRUE(staged.ok());
    testing::write_marked_tree(staged->path(), marker);
    Result<ActivatedDirectorySwap> swap = activate_directory_swap(staged->path(), project);
    ASSERT_TRUE(swap.ok()) << swap.error().render();
    staged->reset();
    // Every third round rolls back, so "current" keeps the last committed marker; round 3 rolls
    // back and leaves "v2" in place.
    const bool commit = round % 3 != 0;
    ASSERT_TRUE((commit ? std::move(*swap).commit() : std::move(*swap).rollback()).ok());
    if (commit) current = marker;
    ASSERT_EQ(read_file(project / "marker"), current);
    ASSERT_EQ(names_in(tmp / "www"), std::vector<std::string>{"project"});
  }
  watcher.stop();
  EXPECT_EQ(watcher.faults(), std::vector<std::string>{});
  // A sample count above zero shows the watcher really read the tree during the swaps.
  EXPECT_GT(watcher.samples(), 0);
}

// Where the file system cannot exchange two directories, the swap and its
// rollback go by two renames; the results are the same.
TEST(DirectorySwap, WithoutExchangeSwapsByRenames) {
  TempDir tmp;
  const fs::path project = tmp / "www/project";
  testing::write_marked_tree(project, "v0");
  const std::vector<pelmora::testing::SyscallRule> no_exchange = {
      {__NR_renameat2, pelmora::testing::fail_with(EINVAL), 4, RENAME_EXCHANGE}};
  int rc = pelmora::testing::run_filtered(no_exchange, [&] {
    if (::renameat2(AT_FDCWD, "/nonexistent-a", AT_FDCWD, "/nonexistent-b", RENAME_EXCHANGE) == 0 || errno != EINVAL) {
      return 9;  // the filter holds
    }
    // v1 is rolled back and v2 committed, so in both rounds the backup holds v0.
    for (const std::string marker : {"v1", "v2"}) {
      Result<StagedPath> staged = tempdir_in_parent(project, ".pelmora-project-stage-");
      if (!staged.ok()) return 1;
      testing::write_marked_tree(staged->path(), marker);
      Result<ActivatedDirectorySwap> swap = activate_directory_swap(staged->path(), project);
      if (!swap.ok()) return 2;
      staged->reset();
      const std::optional<fs::path> backup = backup_of(project);
      if (read_file(project / "marker") != marker || !backup || read_file(*backup / "marker") != "v0") {
        return 3;
      }
      const bool commit = marker == "v2";
      if (!(commit ? std::move(*swap).commit() : std::move(*swap).rollback()).ok()) return 4;
      if (read_file(project / "marker") != (commit ? "v2" : "v0")) return 5;
    }
    return 0;
  });
  if (rc == pelmora::testing::kFilterUnsupported) GTEST_SKIP() << "no system-call filters here";
  EXPECT_EQ(rc, 0);
  // The committed v2 tree is the marker file plus data/v2.txt.
  EXPECT_EQ(tree(project), (std::map<std::string, std::string>{
                               {"data", "<dir>"}, {"data/v2.txt", "v2"}, {"marker", "v2"}}));
  EXPECT_EQ(names_in(tmp / "www"), std::vector<std::string>{"project"});
}

}  // namespace
}  // namespace pelmora::admin::storage

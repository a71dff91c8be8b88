// What the next start finishes of a replacement killed part way: each case
// is the state on disk at one moment of a replacement (the journal, the
// target, the backup and the staged version as they stand there), and what
// the target holds once it is finished.
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "admin/storage/journal.h"
#include "admin/storage/recovery.h"
#include "admin/storage/support.h"
#include "admin/storage/tree_watcher.h"
#include "admin/storage/util.h"
#include "common/file_info.h"

namespace pelmora::admin::storage {
namespace {

namespace fs = std::filesystem;
using testing::names_in;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using testing::write_marked_tree;

// Prefixes of the temporary names that remove_leftovers may delete beside a project. For a single
// file only the write prefix applies.
constexpr std::string_view kProjectPrefixes[] = {".pelmora-project-upload-", ".pelmora-project-stage-",
                                                 ".pelmora-write-"};
constexpr std::string_view kFilePrefixes[] = {".pelmora-write-"};
const std::string kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

std::string marker_at(const fs::path& project) {
  return fs::exists(project) ? read_file(project / "marker") : std::string("<none>");
}

// Dereferences the optional inode number, assuming the path exists.
uint64_t ino(const fs::path& p) { return *file::inode_of(p); }

// The moments of a directory swap, exchange or fallback renames, and of
// its rollback.
TEST(Recovery, UnfinishedDirectorySwapEndsWithTheOldTree) {
  struct Case {
    std::string name;
    // Builds the moment in dir around the target dir/"project"; returns its journal.
    std::function<Journal(const fs::path& dir)> build;
    std::string marker;  // at the target afterwards
    bool changed;
  };
  const std::string stage = ".pelmora-project-stage-Abc123";
  const std::string backup = ".project.backup-" + kUuid;
  // Builds a directory journal that records the staged and backup names together with the inode
  // numbers of whichever trees hold the new and the old version at that moment. Recovery tells the
  // trees apart by these numbers, not by their names.
  auto journal = [&](const fs::path& newer, const fs::path& older) {
    return Journal{Journal::Kind::kDirectory, stage, backup, ino(newer), ino(older)};
  };
  // Every moment ends with the old tree, or with no project if none existed before. target_changed
  // is true only where the new tree had reached the target or the old one was no longer there.
  const Case cases[] = {
      {"staged, before the swap",
       [&](const fs::path& d) {
         write_marked_tree(d / "project", "old");
         write_marked_tree(d / stage, "new");
         return journal(d / stage, d / "project");
       },
       "old", false},
      {"new tree under the backup name: not yet exchanged, or exchanged back by a rollback",
       [&](const fs::path& d) {
         write_marked_tree(d / "project", "old");
         write_marked_tree(d / backup, "new");
         return journal(d / backup, d / "project");
       },
       "old", false},
      {"exchanged (or both renames done), before the commit",
       [&](const fs::path& d) {
         write_marked_tree(d / "project", "new");
         write_marked_tree(d / backup, "old");
         return journal(d / "project", d / backup);
       },
       "old", true},
      {"between the two renames of a file system without exchange",
       [&](const fs::path& d) {
         write_marked_tree(d / backup, "old");
         write_marked_tree(d / stage, "new");
         return journal(d / stage, d / backup);
       },
       "old", true},
      {"no project before, new one installed",
       [&](const fs::path& d) {
         write_marked_tree(d / "project", "new");
         return Journal{Journal::Kind::kDirectory, stage, std::nullopt, ino(d / "project"), std::nullopt};
       },
       "<none>", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path project = tmp / "project";
    Journal j = c.build(tmp.path());
    // The journal is written next to the target as the replacement would write it, and then
    // recovery runs as it would at the next start.
    ASSERT_TRUE(write_journal(project, j).ok());
    Recovery r;
    Status st = finish_replacement(project, TargetKind::kDirectory, r);
    ASSERT_TRUE(st.ok()) << st.error().render();
    // After recovery, leftover stage, upload and write names are removed. The expected listings
    // show that the backup is gone as well.
    ASSERT_TRUE(remove_leftovers(project, kProjectPrefixes, r).ok());
    EXPECT_EQ(marker_at(project), c.marker);
    if (c.marker != "<none>") {
      EXPECT_EQ(testing::tree(project).size(), 3u);  // whole: marker, data/, data/M.txt
    }
    EXPECT_EQ(r.target_changed, c.changed);
    EXPECT_FALSE(r.steps.empty());
    std::vector<std::string> left = names_in(tmp.path());
    // Only the target remains, or nothing at all when there was no project before.
    EXPECT_EQ(left, c.marker == "<none>" ? std::vector<std::string>{} : std::vector<std::string>{"project"});
  }
}

TEST(Recovery, UnfinishedFileReplacementEndsWithTheOldFile) {
  struct Case {
    std::string name;
    std::function<Journal(const fs::path& dir)> build;
    std::optional<std::string> content;  // of the target afterwards
    bool changed;
  };
  const std::string staged = ".pelmora-write-Q1w2e3";
  const std::string backup = ".gw.json.backup-" + kUuid;
  // File journals record inode 0 and no old inode, so these cases never distinguish the old and
  // new versions by inode number.
  const Journal with_backup{Journal::Kind::kFile, staged, backup, 0, std::nullopt};
  const Case cases[] = {
      {"journal written, nothing else yet",
       [&](const fs::path& d) {
         write_file(d / "gw.json", "old");
         write_file(d / staged, "new");
         return with_backup;
       },
       "old", false},
      {"old version kept under the backup name, new one not yet renamed",
       [&](const fs::path& d) {
         write_file(d / "gw.json", "old");
         write_file(d / staged, "new");
         // A hard link makes the backup name refer to the same file as the target, with the staged
         // new file not yet renamed in.
         fs::create_hard_link(d / "gw.json", d / backup);
         return with_backup;
       },
       "old", false},
      {"new version renamed in, before the commit",
       [&](const fs::path& d) {
         write_file(d / "gw.json", "new");
         write_file(d / backup, "old");
         return with_backup;
       },
       "old", true},
      {"rollback renamed the old version back",
       [&](const fs::path& d) {
         write_file(d / "gw.json", "old");
         return with_backup;
       },
       "old", false},
      {"no file before, new one installed",
       [&](const fs::path& d) {
         write_file(d / "gw.json", "new");
         return Journal{Journal::Kind::kFile, staged, std::nullopt, 0, std::nullopt};
       },
       std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path target = tmp / "gw.json";
    // The journal goes beside gw.json, and the file case removes leftovers with the write prefix
    // only.
    ASSERT_TRUE(write_journal(target, c.build(tmp.path())).ok());
    Recovery r;
    Status st = finish_replacement(target, TargetKind::kFile, r);
    ASSERT_TRUE(st.ok()) << st.error().render();
    ASSERT_TRUE(remove_leftovers(target, kFilePrefixes, r).ok());
    EXPECT_EQ(r.target_changed, c.changed);
    // Where an old file existed, it is back at the target and is the only name left. Otherwise
    // recovery removes the new file too and leaves the directory empty.
    if (c.content) {
      EXPECT_EQ(read_file(target), *c.content);
      EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"gw.json"});
    } else {
      EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{});
    }
  }
}

// Inode numbers that match neither tree (a file system that does not keep
// them): nothing is thrown away and the journal stays, so no further
// replacement overwrites what it records.
TEST(Recovery, TreesThatCannotBeToldApartAreLeftAlone) {
  TempDir tmp;
  const fs::path project = tmp / "project";
  const std::string backup = ".project.backup-" + kUuid;
  write_marked_tree(project, "a");
  write_marked_tree(tmp / backup, "b");
  // Numbers neither tree has (where inodes are handed out in sequence, a
  // fixed offset from one tree's can be the other's).
  const uint64_t unused = std::max(ino(project), ino(tmp / backup)) + 1;
  // The journal names no staged tree, and both inode numbers are unused, so neither existing tree
  // matches either side.
  ASSERT_TRUE(write_journal(project, {Journal::Kind::kDirectory, "", backup, unused, unused + 1}).ok());
  Recovery r;
  Status st = finish_replacement(project, TargetKind::kDirectory, r);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("cannot tell"), std::string::npos) << st.error().render();
  ASSERT_TRUE(remove_leftovers(project, kProjectPrefixes, r).ok());
  // Both trees and the journal stay in place; sorted, the backup name comes before the journal
  // name because "b" precedes "p".
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{backup, ".project.pelmora-journal", "project"}));
  EXPECT_EQ(marker_at(project), "a");
  // While an unresolved journal remains, a new replacement cannot write its own journal.
  EXPECT_FALSE(write_journal(project, {Journal::Kind::kDirectory, "", std::nullopt, 1, std::nullopt}).ok());
}

// Without a journal: a missing target gets its newest backup back, and
// only names of our own making are removed beside it.
TEST(Recovery, MissingTargetAndLeftoversWithoutJournal) {
  TempDir tmp;
  const fs::path project = tmp / "project";
  const std::string older = ".project.backup-" + kUuid;
  const std::string newer = ".project.backup-1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  write_marked_tree(tmp / older, "older");
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // change times several ticks apart
  // The newer tree is built under a name matching no prefix and then renamed to its backup name.
  // Its change time is later than the older backup's, and recovery restores the newer one.
  write_marked_tree(tmp / ".stage-tmp", "newer");
  fs::rename(tmp / ".stage-tmp", tmp / newer);
  const std::vector<std::string> ours = {".pelmora-project-stage-Abc123", ".pelmora-project-upload-Xyz789",
                                         ".pelmora-write-Q1w2e3"};
  // These names are kept: the first is not followed by a UUID, the second has seven characters
  // after the stage prefix instead of six, the third belongs to another target, and the last two
  // match no prefix.
  const std::vector<std::string> not_ours = {".project.backup-notauuid", ".pelmora-project-stage-toolong1",
                                             ".other.backup-" + kUuid, "other", ".pelmora-download-Abc123"};
  for (const auto& n : ours) write_file(tmp / n / "x", "x");
  for (const auto& n : not_ours) write_file(tmp / n, "keep");

  Recovery r;
  ASSERT_TRUE(finish_replacement(project, TargetKind::kDirectory, r).ok());
  EXPECT_TRUE(r.target_changed);
  EXPECT_EQ(marker_at(project), "newer");
  ASSERT_TRUE(remove_leftovers(project, kProjectPrefixes, r).ok());
  std::vector<std::string> expected = not_ours;
  expected.push_back("project");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(tmp.path()), expected);
  // Every recorded step names the path it acted on.
  for (const auto& step : r.steps) EXPECT_FALSE(step.path.empty()) << step.what;

  // With the target in place nothing is restored.
  Recovery again;
  // With the project present and no journal, recovery does nothing and records no steps.
  ASSERT_TRUE(finish_replacement(project, TargetKind::kDirectory, again).ok());
  EXPECT_FALSE(again.target_changed);
  EXPECT_TRUE(again.steps.empty());
}

TEST(Recovery, JournalNamingPathsThatAreNotOursIsRefused) {
  TempDir tmp;
  const fs::path target = tmp / "gw.json";
  write_file(target, "old");
  // Refused in turn: a staged name that leaves the directory and lacks the write prefix, a backup
  // name that does not follow the target's backup pattern, and text that is not JSON. In each case
  // the target keeps its old content.
  for (const std::string& text : std::vector<std::string>{R"({"kind":"file","staged":"../etc/passwd","backup":null,"new_inode":0,"old_inode":null})",
                           R"({"kind":"file","staged":".pelmora-write-Q1w2e3","backup":"passwd","new_inode":0,"old_inode":null})",
                           std::string("not json")}) {
    write_file(journal_path(target), text);
    Recovery r;
    EXPECT_FALSE(finish_replacement(target, TargetKind::kFile, r).ok()) << text;
    EXPECT_EQ(read_file(target), "old");
  }
}

}  // namespace
}  // namespace pelmora::admin::storage

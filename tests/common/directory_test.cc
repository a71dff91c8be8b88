// Path and directory helpers against a real temporary tree: parents made
// and named, files and trees removed with either link policy, modes set
// exactly, presence and identity told by lstat, and syncs that name what
// they could not open.
#include "common/directory.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/durable.h"
#include "common/fd.h"
#include "common/file.h"
#include "common/file_info.h"
#include "config/test_env.h"

namespace pelmora::file {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

TEST(DirectoryTest, ParentOfAPath) {
  // nullopt means no parent: "/" and "" have none. A bare name's parent is the empty string, and a
  // trailing slash is ignored, so "/srv/app/project/" gives "/srv/app".
  struct Case {
    std::string path;
    std::optional<std::string> parent;
  } cases[] = {
      {"/srv/app/config.json", "/srv/app"}, {"/srv/app/project/", "/srv/app"}, {"config.json", ""},
      {"/config.json", "/"},                {"/", std::nullopt},                {"", std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<fs::path> parent = parent_of(c.path);
    ASSERT_EQ(parent.has_value(), c.parent.has_value()) << c.path;
    if (parent) {
      EXPECT_EQ(parent->string(), *c.parent) << c.path;
    }
  }
}

TEST(DirectoryTest, CreatesOnlyTheMissingParents) {
  TempDir tmp;
  // Only a/b/c is created; the last component is treated as the file and is not made.
  ASSERT_TRUE(create_parent_directories(tmp / "a/b/c/file").ok());
  EXPECT_TRUE(fs::is_directory(tmp / "a/b/c"));
  EXPECT_FALSE(fs::exists(tmp / "a/b/c/file"));
  // A bare name has no directory part, so there is nothing to create and the call succeeds.
  EXPECT_TRUE(create_parent_directories("bare-name").ok());

  write_file(tmp / "plain", "x");
  // "plain" is a file, so making plain/sub fails with ENOTDIR. The error chain names the directory
  // first, then the errno message.
  Status blocked = create_parent_directories(tmp / "plain/sub/file");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().chain(),
            (std::vector<std::string>{"create parent directory " + (tmp / "plain/sub").string(),
                                      Error::from_errno(ENOTDIR).message()}));
}

TEST(DirectoryTest, RemovesFilesTreesAndLinksNeverTheirTargets) {
  TempDir tmp;
  EXPECT_TRUE(remove_path_if_exists(tmp / "absent").ok());
  write_file(tmp / "d/e/f", "x");
  // The link points at a directory, to check that removal does not follow it.
  fs::create_directory_symlink(tmp / "d", tmp / "link");
  ASSERT_TRUE(remove_path_if_exists(tmp / "link").ok());  // the link, not its target
  EXPECT_TRUE(fs::exists(tmp / "d/e/f"));
  ASSERT_TRUE(remove_path_if_exists(tmp / "d").ok());
  EXPECT_FALSE(present((tmp / "d").string()));

  // A dangling link is nothing to stat, but something to lstat.
  fs::create_symlink(tmp / "gone", tmp / "dangling");
  // Under the default policy the dangling link stays, and the call still succeeds; with
  // Links::kSelf the link itself is removed.
  ASSERT_TRUE(remove_path_if_exists(tmp / "dangling").ok());
  EXPECT_TRUE(present((tmp / "dangling").string()));
  ASSERT_TRUE(remove_path_if_exists(tmp / "dangling", Links::kSelf).ok());
  EXPECT_FALSE(present((tmp / "dangling").string()));
  // Every entry made above is gone, so the temporary directory is empty.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(DirectoryTest, ModesPresenceAndIdentity) {
  TempDir tmp;
  write_file(tmp / "f", "x");
  ASSERT_TRUE(set_mode(tmp / "f", 0640).ok());
  // Masking with 07777 keeps only the permission bits and drops the file-type bits.
  EXPECT_EQ(stat_info((tmp / "f").string())->mode & 07777, 0640u);
  Status missing = set_mode(tmp / "none", 0600);
  ASSERT_FALSE(missing.ok());
  // The error message names the operation and the path.
  EXPECT_EQ(missing.error().message(), "set permissions on " + (tmp / "none").string());

  fs::create_hard_link(tmp / "f", tmp / "hard");
  fs::create_symlink(tmp / "f", tmp / "soft");
  // A hard link shares the inode, so it counts as the same file.
  EXPECT_TRUE(same_file((tmp / "f").string(), (tmp / "hard").string()));
  EXPECT_FALSE(same_file((tmp / "f").string(), (tmp / "soft").string()));  // the link itself
  EXPECT_FALSE(same_file((tmp / "f").string(), (tmp / "none").string()));
  EXPECT_EQ(inode_of((tmp / "hard").string()), stat_info((tmp / "f").string())->inode);
  EXPECT_FALSE(inode_of((tmp / "none").string()));
  // has_metadata is true for the symlink itself and false for a path that is absent.
  EXPECT_TRUE(has_metadata((tmp / "soft").string()));
  EXPECT_FALSE(has_metadata((tmp / "none").string()));
}

TEST(DurableTest, SyncsWhatWasWrittenAndNamesWhatItCannotOpen) {
  TempDir tmp;
  write_file(tmp / "tree/a/b/f", "x");
  // Syncs each directory of the tree, then the directory that holds f.
  EXPECT_TRUE(sync_tree_directories(tmp / "tree").ok());
  EXPECT_TRUE(sync_parent(tmp / "tree/a/b/f").ok());

  Fd fd(::open((tmp / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_GE(fd.get(), 0);
  ASSERT_TRUE(write_all(fd.get(), std::string(200000, 'z')).ok());
  EXPECT_TRUE(sync_descriptor(fd.get(), tmp / "out").ok());
  EXPECT_EQ(stat_info((tmp / "out").string())->size, 200000u);

  Status missing = sync_directory(tmp / "none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "sync " + (tmp / "none").string());
  // -1 is no descriptor, so the error renders exactly as EBADF from errno.
  Status closed = write_all(-1, "x");
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().render(), Error::from_errno(EBADF).render());
}

}  // namespace
}  // namespace pelmora::file

/*
 * Undoes at start what an interrupted replacement left behind. finish_replacement reads the
 * target's journal, checks that it is of the expected kind, and hands it to finish_file, which
 * tells from whether the staged file is still present if the new version went in, or to
 * finish_directory, which tells the trees apart by inode number. Each records what it did in
 * Recovery and removes the journal only once every step succeeded; restore_missing then brings
 * back the newest backup of a missing target. remove_leftovers, a separate pass, deletes backup
 * and staged names beside the target, sparing those a remaining journal still names.
 */
#include "admin/storage/recovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <set>
#include <system_error>

#include "admin/storage/directories.h"
#include "admin/storage/journal.h"
#include "admin/storage/util.h"
#include "common/directory.h"
#include "common/durable.h"
#include "common/file_info.h"

namespace pelmora::admin::storage {

namespace fs = std::filesystem;

namespace {

// "." for a target with no directory part, so dir / name stays a usable relative path.
fs::path directory_of(const fs::path& target) {
  std::optional<fs::path> parent = file::parent_of(target);
  return parent && !parent->empty() ? *parent : fs::path(".");
}

// lstat, so a link to a directory is not a directory here; a failed stat counts as none.
bool is_dir_entry(const fs::path& p) {
  Result<file::FileInfo> st = file::lstat_info(p.string());
  return st && S_ISDIR(st->mode);
}

// Deletes what is at path, a tree or a file; a link itself (a dangling one
// too), never its target.
Status remove_entry(const fs::path& path) { return file::remove_path_if_exists(path, file::Links::kSelf); }

Status rename_with_paths(const fs::path& from, const fs::path& to, const std::string& what) {
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    return Error::from_errno(errno).context(what + " " + from.string() + " -> " + to.string());
  }
  return Status::success();
}

// The tree at target replaced by the one at backup, in one step where the
// file system can; the tree that was at target is deleted afterwards.
Status put_back_tree(const fs::path& backup, const fs::path& target) {
  // Nothing at the target: a single rename puts the backup there.
  if (!file::present(target)) {
    if (Status s = rename_with_paths(backup, target, "restore backup directory"); !s) return s;
    return file::sync_parent(target);
  }
  // After an exchange the backup's name holds the tree that was at the target, and that tree is
  // the one deleted at the end.
  fs::path dropped = backup;
  // RENAME_EXCHANGE swaps the two trees in one step, so the target never stands empty.
  if (::renameat2(AT_FDCWD, backup.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
    if (!exchange_unsupported(errno)) {
      return Error::from_errno(errno).context("restore backup directory " + backup.string() + " -> " +
                                              target.string());
    }
    // Exchange not supported: the target moves aside to a fresh backup name, then the backup takes
    // its place; between these two renames nothing is at the target.
    dropped = backup_path(target);
    if (Status s = rename_with_paths(target, dropped, "move aside"); !s) return s;
    if (Status s = rename_with_paths(backup, target, "restore backup directory"); !s) return s;
  }
  // The restored tree is made durable before the other one is deleted.
  if (Status s = file::sync_parent(target); !s) return s;
  return remove_entry(dropped);
}

Status finish_directory(const fs::path& target, const Journal& j, Recovery& out) {
  const fs::path dir = directory_of(target);
  const std::optional<fs::path> staged = j.staged.empty() ? std::nullopt : std::optional<fs::path>(dir / j.staged);
  const std::optional<fs::path> backup = j.backup ? std::optional<fs::path>(dir / *j.backup) : std::nullopt;
  // An inode only for a real directory, so a file or link at a path never matches either recorded
  // inode.
  auto dir_inode = [](const fs::path& p) { return is_dir_entry(p) ? file::inode_of(p) : std::nullopt; };
  const std::optional<uint64_t> at_target = dir_inode(target);
  const std::optional<uint64_t> at_backup = backup ? dir_inode(*backup) : std::nullopt;

  auto drop_new_tree_at = [&](const std::optional<fs::path>& p) -> Status {
    // Only the tree carrying the journal's new inode is removed; anything else under that name
    // stays.
    if (!p || dir_inode(*p) != j.new_inode) return Status::success();
    if (Status s = remove_entry(*p); !s) return s;
    out.steps.push_back({"removed the new version of an unfinished replacement", *p, std::nullopt});
    return Status::success();
  };

  if (j.old_inode) {
    // The old tree is at the target: the new one, at the backup or staged name, goes.
    if (at_target == j.old_inode) {
      // Killed before the swap, or after the old tree was put back.
      if (Status s = drop_new_tree_at(backup); !s) return s;
      if (Status s = drop_new_tree_at(staged); !s) return s;
      out.steps.push_back({"kept the version in place: the unfinished replacement never took effect", target,
                           std::nullopt});
    } else if (backup && at_backup == j.old_inode) {
      if (at_target && at_target != j.new_inode) {
        return Error("neither tree at " + target.string() + " nor at " + backup->string() +
                     " is the new one; left as they are");
      }
      if (Status s = put_back_tree(*backup, target); !s) return s;
      out.target_changed = true;
      out.steps.push_back({"rolled back an unfinished replacement", target, *backup});
      if (Status s = drop_new_tree_at(staged); !s) return s;
    } else {
      // Inode numbers that did not survive: the file system cannot tell the
      // trees apart, so nothing is thrown away.
      return Error("cannot tell the old tree of " + target.string() + " from the new one; left as they are");
    }
  } else {
    // No old inode means there was no tree before: a new tree at the target is renamed aside
    // first, so it leaves the target in one step, and only then deleted; a crash during the
    // deletion leaves a backup-named leftover.
    if (at_target == j.new_inode) {
      const fs::path aside = backup_path(target);
      if (Status s = rename_with_paths(target, aside, "move aside"); !s) return s;
      if (Status s = file::sync_parent(target); !s) return s;
      out.target_changed = true;
      out.steps.push_back({"removed the new version of an unfinished replacement (there was none before)", target,
                           std::nullopt});
      if (Status s = remove_entry(aside); !s) return s;
    }
    if (Status s = drop_new_tree_at(staged); !s) return s;
  }
  // Reached only when every step succeeded; on any earlier return the journal stays and the next
  // start tries again.
  return remove_journal(target);
}

Status finish_file(const fs::path& target, const Journal& j, Recovery& out) {
  const fs::path dir = directory_of(target);
  const fs::path staged = dir / j.staged;
  const std::optional<fs::path> backup = j.backup ? std::optional<fs::path>(dir / *j.backup) : std::nullopt;
  // Activation renames the staged file onto the target, so a staged file still present means the
  // target was never replaced.
  if (file::present(staged)) {
    // Killed before the new version went in: the target still holds the old one.
    if (Status s = remove_entry(staged); !s) return s;
    if (backup && file::present(*backup)) {
      if (Status s = remove_entry(*backup); !s) return s;
    }
    out.steps.push_back({"kept the version in place: the unfinished replacement never took effect", target,
                         std::nullopt});
  } else if (backup) {
    // The staged file is gone and a distinct backup remains: the target holds the new version, and
    // one rename puts the old one back over it.
    if (file::present(*backup) && !file::same_file(*backup, target)) {
      if (Status s = rename_with_paths(*backup, target, "restore backup file"); !s) return s;
      if (Status s = file::sync_parent(target); !s) return s;
      out.target_changed = true;
      out.steps.push_back({"rolled back an unfinished replacement", target, *backup});
    } else if (file::present(*backup)) {
      if (Status s = remove_entry(*backup); !s) return s;
    }
    // No backup left: the old version was put back already.
  } else if (file::present(target)) {
    if (Status s = remove_entry(target); !s) return s;
    if (Status s = file::sync_parent(target); !s) return s;
    out.target_changed = true;
    out.steps.push_back({"removed the new version of an unfinished replacement (there was none before)", target,
                         std::nullopt});
  }
  return remove_journal(target);
}

// One directory entry as listed for recovery: its name, its status change time in nanoseconds and
// whether lstat saw a directory.
struct Entry {
  std::string name;
  std::int64_t changed_ns = 0;  // which backup was made last
  bool directory = false;
};

Result<std::vector<Entry>> list_directory(const fs::path& dir) {
  std::vector<Entry> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    // A missing directory lists as empty rather than failing.
    if (errno == ENOENT) return out;
    return Error::from_errno(errno).context("read directory " + dir.string());
  }
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // statx's times: a backup made after 2038 still counts on 32-bit ARM.
    Result<file::FileInfo> info = file::lstat_info_at(::dirfd(d), name);
    // An entry that vanished or cannot be stat'ed is skipped.
    if (!info) continue;
    out.push_back({std::move(name), info->changed_ns, S_ISDIR(info->mode)});
  }
  ::closedir(d);
  return out;
}

// A target missing with a backup of it beside: the last backup made.
Status restore_missing(const fs::path& target, TargetKind kind, Recovery& out) {
  if (file::present(target)) return Status::success();
  auto entries = list_directory(directory_of(target));
  if (!entries) return std::move(entries).error();
  const Entry* newest = nullptr;
  for (const Entry& e : *entries) {
    // Only backups of the target's kind count; since lstat fills the flag, a link to a directory
    // is no directory backup.
    if (!is_backup_name(e.name, target) || e.directory != (kind == TargetKind::kDirectory)) continue;
    // The latest change time wins and a tie keeps the first listed; with backups changed at 100
    // and 250 ns, the 250 one is put back.
    if (!newest || e.changed_ns > newest->changed_ns) newest = &e;
  }
  // No matching backup: nothing to restore, and no error.
  if (!newest) return Status::success();
  const fs::path backup = directory_of(target) / newest->name;
  if (Status s = rename_with_paths(backup, target, kind == TargetKind::kDirectory ? "restore backup directory"
                                                                          : "restore backup file");
      !s) {
    return s;
  }
  if (Status s = file::sync_parent(target); !s) return s;
  out.target_changed = true;
  out.steps.push_back({"restored the missing target from its backup", target, backup});
  return Status::success();
}

}  // namespace

Status finish_replacement(const fs::path& target, TargetKind kind, Recovery& out) {
  auto journal = read_journal(target);
  if (!journal) return std::move(journal).error();
  if (*journal) {
    const Journal& j = **journal;
    // A journal of the other kind is refused and left in place.
    if ((j.kind == Journal::Kind::kDirectory) != (kind == TargetKind::kDirectory)) {
      return Error("journal " + journal_path(target).string() + " is of another kind of target");
    }
    Status done = kind == TargetKind::kDirectory ? finish_directory(target, j, out) : finish_file(target, j, out);
    // On failure the journal stays and restore_missing is skipped.
    if (!done) return done;
  }
  // Runs also when there was no journal.
  return restore_missing(target, kind, out);
}

Status remove_leftovers(const fs::path& target, std::span<const std::string_view> staged_prefixes, Recovery& out) {
  // What an unfinished replacement that could not be finished still names
  // stays for whoever looks into it.
  std::set<std::string> kept;
  bool keep_backups = false;
  auto journal = read_journal(target);
  // An unreadable journal cannot say which backup it names, so no backup is removed; staged names
  // still are.
  if (!journal) {
    keep_backups = true;
  } else if (*journal) {
    // A readable journal's staged and backup names are spared.
    kept.insert((*journal)->staged);
    if ((*journal)->backup) kept.insert(*(*journal)->backup);
  }
  const fs::path dir = directory_of(target);
  auto entries = list_directory(dir);
  if (!entries) return std::move(entries).error();
  for (const Entry& e : *entries) {
    if (kept.count(e.name)) continue;
    // Ours means a backup of this target, unless backups are kept, or a staged name under any of
    // the given prefixes.
    bool ours = !keep_backups && is_backup_name(e.name, target);
    for (std::string_view prefix : staged_prefixes) ours = ours || is_staged_name(e.name, prefix);
    if (!ours) continue;
    const fs::path path = dir / e.name;
    if (Status s = remove_entry(path); !s) return s;
    out.steps.push_back({"removed a leftover", path, std::nullopt});
  }
  return Status::success();
}

}  // namespace pelmora::admin::storage

#include "admin/storage/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "admin/storage/journal.h"
#include "admin/storage/staging.h"
#include "admin/storage/util.h"
#include "common/directory.h"
#include "common/durable.h"
#include "common/file.h"
#include "common/file_info.h"

namespace pelmora::admin::storage {

namespace fs = std::filesystem;

namespace {

Status rename_or(const fs::path& from, const fs::path& to, std::string message) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return Error::from_errno(errno).context(std::move(message));
  return Status::success();
}

// Where the file system has no hard links, the old version is copied (and
// synced) under the backup name instead.
Status copy_as_backup(const fs::path& target, const fs::path& backup) {
  Result<file::FileInfo> st = file::stat_info(target.string());
  if (!st) return std::move(st).error();
  auto bytes = file::read_all(target.string(), file::kSettingsLimit);
  if (!bytes) return std::move(bytes).error();
  std::optional<fs::path> dir = file::parent_of(backup);
  Result<StagedFile> copy = tempfile_in_dir(dir && !dir->empty() ? *dir : fs::path("."), kWritePrefix);
  if (!copy) return std::move(copy).error();
  if (Status s = copy->write_all(*bytes); !s) return s;
  if (::fchmod(copy->fd(), st->mode & 07777) != 0) return Error::from_errno(errno);
  if (Status s = file::sync_descriptor(copy->fd(), copy->path()); !s) return s;
  StagedPath guard = std::move(*copy).into_guard();
  if (std::rename(guard.path().c_str(), backup.c_str()) != 0) return Error::from_errno(errno);
  guard.release();
  return Status::success();
}

// Keeps the old version under the backup name while the target keeps it
// too, so there is never a moment without a file at the target.
Status keep_old_version(const fs::path& target, const fs::path& backup) {
  const std::string message = "move existing file " + target.string() + " to backup " + backup.string();
  if (::link(target.c_str(), backup.c_str()) == 0) return Status::success();
  const int err = errno;
  if (err != EPERM && err != EOPNOTSUPP && err != ENOSYS && err != EMLINK && err != EXDEV) {
    return Error::from_errno(err).context(message);
  }
  if (Status s = copy_as_backup(target, backup); !s) return std::move(s).error().context(message);
  return Status::success();
}

// Puts the old version of one installed file back in one step.
Status roll_back_one(const Activation& a) {
  if (a.backup && file::present(*a.backup)) {
    if (file::same_file(*a.backup, a.target)) return file::remove_path_if_exists(*a.backup);
    return rename_or(*a.backup, a.target, "restore backup file " + a.backup->string() + " -> " + a.target.string());
  }
  // No old version (or it vanished): the new one goes.
  if (file::present(a.target)) return file::remove_path_if_exists(a.target);
  return Status::success();
}

// Backups made for replacements whose staged file never went in.
Status drop_unused_backups(const std::vector<Activation>& activations) {
  for (const Activation& a : activations) {
    if (a.backup && file::present(*a.backup)) {
      if (Status s = file::remove_path_if_exists(*a.backup); !s) return s;
    }
  }
  return Status::success();
}

Status sync_parents(const std::vector<Activation>& activations) {
  std::set<fs::path> done;
  for (const Activation& a : activations) {
    std::optional<fs::path> parent = file::parent_of(a.target);
    fs::path dir = parent ? *parent : fs::path("/");
    if (!done.insert(dir).second) continue;
    if (Status s = file::sync_directory(dir); !s) return s;
  }
  return Status::success();
}

void drop_journals(const std::vector<Activation>& activations) {
  for (const Activation& a : activations) (void)remove_journal(a.target);
}

Status rollback_activations(const std::vector<Activation>& activations) {
  for (auto it = activations.rbegin(); it != activations.rend(); ++it) {
    if (Status s = roll_back_one(*it); !s) return s;
  }
  return Status::success();
}

Status cleanup_staged_paths(const std::vector<FileReplacement>& replacements) {
  for (const FileReplacement& r : replacements) {
    if (file::present(r.staged)) {
      if (Status s = file::remove_path_if_exists(r.staged); !s) return s;
    }
  }
  return Status::success();
}

}  // namespace

Result<ActivatedFileReplacements> activate_file_replacements(std::vector<FileReplacement> replacements) {
  // The journals go first: from here on a crash is undone at the next start.
  std::vector<Activation> activations;
  activations.reserve(replacements.size());
  for (const FileReplacement& r : replacements) {
    Status step = file::create_parent_directories(r.target);
    std::optional<fs::path> backup;
    if (step && file::present(r.target)) backup = backup_path(r.target);
    if (step) {
      Journal journal;
      journal.staged = r.staged.filename().string();
      if (backup) journal.backup = backup->filename().string();
      if (file::parent_of(r.staged) != file::parent_of(r.target)) journal.staged.clear();  // refused below
      step = write_journal(r.target, journal);
    }
    if (!step) {
      drop_journals(activations);
      return std::move(step).error();
    }
    activations.push_back(Activation{r.target, std::move(backup)});
  }

  for (size_t i = 0; i < activations.size(); ++i) {
    const Activation& a = activations[i];
    if (!a.backup) continue;
    if (Status step = keep_old_version(a.target, *a.backup); !step) {
      Status undo = drop_unused_backups({activations.begin(), activations.begin() + static_cast<long>(i)});
      drop_journals(activations);
      if (!undo) return std::move(undo).error();
      return std::move(step).error();
    }
  }

  for (size_t i = 0; i < replacements.size(); ++i) {
    const FileReplacement& r = replacements[i];
    Status step = rename_or(r.staged, r.target, "replace staged file " + r.staged.string() + " -> " + r.target.string());
    const bool renamed = step.ok();
    if (step && r.mode) step = file::set_mode(r.target, *r.mode);
    if (!step) {
      // Those installed so far get their old version back; the others only
      // lose their backup.
      const long installed = static_cast<long>(renamed ? i + 1 : i);
      Status undo = rollback_activations({activations.begin(), activations.begin() + installed});
      if (undo) undo = drop_unused_backups({activations.begin() + installed, activations.end()});
      if (undo) undo = cleanup_staged_paths(replacements);
      if (!undo) return std::move(undo).error();
      drop_journals(activations);
      return std::move(step).error();
    }
  }

  if (Status synced = sync_parents(activations); !synced) {
    if (Status undo = rollback_activations(activations); !undo) return std::move(undo).error();
    drop_journals(activations);
    return std::move(synced).error();
  }
  return ActivatedFileReplacements(std::move(activations));
}

Status ActivatedFileReplacements::commit() && {
  // The journals going away is the commit: what the backups hold is no
  // longer wanted from here on, whether or not their removal completes.
  for (const Activation& a : activations_) {
    if (Status s = remove_journal(a.target); !s) return s;
  }
  for (const Activation& a : activations_) {
    if (!a.backup) continue;
    if (Status s = file::remove_path_if_exists(*a.backup); !s) return s;
  }
  return Status::success();
}

Status ActivatedFileReplacements::rollback() && {
  // Until the old versions are back and synced the journals stay, so that
  // a failure here is finished at the next start.
  if (Status s = rollback_activations(activations_); !s) return s;
  if (Status s = sync_parents(activations_); !s) return s;
  for (const Activation& a : activations_) {
    if (Status s = remove_journal(a.target); !s) return s;
  }
  return Status::success();
}

Result<ActivatedFileReplacements> activate_write_text(const fs::path& target, std::string_view bytes,
                                                      std::optional<uint32_t> mode) {
  Result<StagedFile> staged = tempfile_in_parent(target, kWritePrefix);
  if (!staged) return std::move(staged).error();
  if (Status s = staged->write_all(bytes); !s) return std::move(s).error();
  if (Status s = file::sync_descriptor(staged->fd(), staged->path()); !s) return std::move(s).error();
  if (Status s = staged->close(); !s) return std::move(s).error();
  // The guard stays armed: after a successful rename it finds nothing.
  StagedPath guard = std::move(*staged).into_guard();
  std::vector<FileReplacement> list;
  list.push_back(FileReplacement{mode, guard.path(), target});
  return activate_file_replacements(std::move(list));
}

std::string pretty_json_text(const nlohmann::json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

Result<ActivatedFileReplacements> activate_write_json(const fs::path& target, const nlohmann::json& value,
                                                      std::optional<uint32_t> mode) {
  return activate_write_text(target, pretty_json_text(value), mode);
}

Status atomic_write_json(const fs::path& target, const nlohmann::json& value, std::optional<uint32_t> mode) {
  Result<ActivatedFileReplacements> activated = activate_write_json(target, value, mode);
  if (!activated) return std::move(activated).error();
  return std::move(*activated).commit();
}

}  // namespace pelmora::admin::storage

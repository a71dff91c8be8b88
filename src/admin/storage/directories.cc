#include "admin/storage/directories.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "admin/storage/journal.h"
#include "admin/storage/util.h"
#include "common/directory.h"
#include "common/durable.h"
#include "common/file_info.h"

namespace pelmora::admin::storage {

namespace fs = std::filesystem;

namespace {

// Trades the two paths in one step; false with errno set otherwise.
bool exchange(const fs::path& a, const fs::path& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

Error replace_error(int err, const fs::path& staged, const fs::path& target) {
  return Error::from_errno(err).context("replace staged directory " + staged.string() + " -> " + target.string());
}

Error restore_error(int err, const fs::path& backup, const fs::path& target) {
  return Error::from_errno(err).context("restore backup directory " + backup.string() + " -> " + target.string());
}

// Where the exchange is not available: the old tree goes to its backup
// name, then the new one takes its place. In between there is no tree at
// the target; the journal lets the next start put the old one back.
Status swap_by_renames(const fs::path& staged, const fs::path& target, const fs::path& backup) {
  if (std::rename(target.c_str(), backup.c_str()) != 0) {
    return Error::from_errno(errno).context("move existing directory " + target.string() + " to backup " +
                                            backup.string());
  }
  if (std::rename(staged.c_str(), target.c_str()) != 0) {
    Error failure = replace_error(errno, staged, target);
    if (std::rename(backup.c_str(), target.c_str()) != 0) {
      // The journal stays: the next start puts the old tree back.
      return failure;
    }
    (void)remove_journal(target);
    return failure;
  }
  return Status::success();
}

}  // namespace

bool exchange_unsupported(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

Result<ActivatedDirectorySwap> activate_directory_swap(fs::path staged, fs::path target) {
  if (Status s = file::create_parent_directories(target); !s) return std::move(s).error();
  const std::optional<uint64_t> new_inode = file::inode_of(staged);
  if (!new_inode) return replace_error(errno, staged, target);
  const std::optional<uint64_t> old_inode = file::present(target) ? file::inode_of(target) : std::nullopt;
  std::optional<fs::path> backup;
  if (old_inode) backup = backup_path(target);

  Journal journal{Journal::Kind::kDirectory, staged.filename().string(),
                  backup ? std::optional<std::string>(backup->filename().string()) : std::nullopt, *new_inode,
                  old_inode};
  if (file::parent_of(staged) != file::parent_of(target)) journal.staged.clear();  // not beside: recovery does not look there
  if (Status s = write_journal(target, journal); !s) return std::move(s).error();

  if (!backup) {
    if (std::rename(staged.c_str(), target.c_str()) != 0) {
      Error failure = replace_error(errno, staged, target);
      (void)remove_journal(target);
      return failure;
    }
  } else if (std::rename(staged.c_str(), backup->c_str()) != 0) {
    Error failure = replace_error(errno, staged, target);
    (void)remove_journal(target);
    return failure;
  } else if (!exchange(*backup, target)) {
    // The new tree took the backup's name to trade places with the old one,
    // so there would be no moment without a tree at the target.
    const int err = errno;
    (void)std::rename(backup->c_str(), staged.c_str());  // back to the caller's guard
    if (!exchange_unsupported(err)) {
      (void)remove_journal(target);
      return replace_error(err, staged, target);
    }
    if (Status s = swap_by_renames(staged, target, *backup); !s) return std::move(s).error();
  }

  ActivatedDirectorySwap swap(std::move(target), std::move(backup));
  if (Status s = file::sync_parent(swap.target()); !s) {
    Error failure = std::move(s).error();
    if (Status undo = ActivatedDirectorySwap(swap).rollback(); !undo) return std::move(undo).error();
    return failure;
  }
  return swap;
}

Status ActivatedDirectorySwap::commit() && {
  // The journal going away is the commit: the backup is unwanted from here
  // on, whether or not its removal completes.
  if (Status s = remove_journal(target_); !s) return s;
  if (!backup_) return Status::success();
  return file::remove_path_if_exists(*backup_);
}

Status ActivatedDirectorySwap::rollback() && {
  const bool target_present = file::present(target_);
  const bool backup_present = backup_ && file::present(*backup_);
  std::optional<fs::path> dropped;  // where the new tree went
  if (target_present && backup_present && exchange(*backup_, target_)) {
    // The old tree came back in one step; the new one is now at the backup name.
    dropped = *backup_;
  } else {
    if (target_present && backup_present && !exchange_unsupported(errno)) {
      return restore_error(errno, *backup_, target_);
    }
    if (target_present) {
      // Out of sight in one step, then deleted.
      fs::path aside = backup_path(target_);
      if (std::rename(target_.c_str(), aside.c_str()) != 0) {
        return Error::from_errno(errno).context("remove directory " + target_.string());
      }
      dropped = aside;
    }
    if (backup_present && std::rename(backup_->c_str(), target_.c_str()) != 0) {
      return restore_error(errno, *backup_, target_);
    }
  }
  // Until the old tree is back and synced the journal stays, so a failure
  // here is finished at the next start.
  if (Status s = file::sync_parent(target_); !s) return s;
  if (Status s = remove_journal(target_); !s) return s;
  if (dropped) return file::remove_path_if_exists(*dropped);
  return Status::success();
}

}  // namespace pelmora::admin::storage

#include "admin/storage/directories.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "admin/storage/util.h"

namespace pelmora::admin::storage {

namespace fs = std::filesystem;

namespace {

// Trades the two paths in one step; false with errno set otherwise.
bool exchange(const fs::path& a, const fs::path& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
}

// The file system (or kernel) cannot exchange two paths.
bool exchange_unsupported(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

Error replace_error(int err, const fs::path& staged, const fs::path& target) {
  return Error::from_errno(err).context("replace staged directory " + staged.string() + " -> " + target.string());
}

// Takes the tree at path out of sight in one step, then deletes it.
Status remove_tree_out_of_sight(const fs::path& path) {
  const fs::path aside = backup_path(path);
  if (std::rename(path.c_str(), aside.c_str()) != 0) {
    return Error::from_errno(errno).context("remove directory " + path.string());
  }
  return remove_path_if_exists(aside);
}

// Where the exchange is not available: the old tree goes to its backup
// name, then the new one takes its place.
Result<ActivatedDirectorySwap> swap_by_renames(const fs::path& staged, const fs::path& target) {
  fs::path backup = backup_path(target);
  if (std::rename(target.c_str(), backup.c_str()) != 0) {
    return Error::from_errno(errno).context("move existing directory " + target.string() + " to backup " +
                                            backup.string());
  }
  if (std::rename(staged.c_str(), target.c_str()) != 0) {
    Error failure = replace_error(errno, staged, target);
    (void)std::rename(backup.c_str(), target.c_str());
    return failure;
  }
  return ActivatedDirectorySwap(target, std::move(backup));
}

}  // namespace

Result<ActivatedDirectorySwap> activate_directory_swap(fs::path staged, fs::path target) {
  std::string s = target.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (!s.empty() && s != "/") {
    fs::path parent = fs::path(s).parent_path();
    if (!parent.empty()) {
      std::error_code ec;
      fs::create_directories(parent, ec);
      if (ec) return Error::from_errno(ec.value()).context("create parent directory " + parent.string());
    }
  }
  if (!path_present(target)) {
    if (std::rename(staged.c_str(), target.c_str()) != 0) return replace_error(errno, staged, target);
    return ActivatedDirectorySwap(std::move(target), std::nullopt);
  }
  // The new tree takes the backup's name, then trades places with the old
  // one, so there is no moment without a tree at the target.
  fs::path backup = backup_path(target);
  if (std::rename(staged.c_str(), backup.c_str()) != 0) return replace_error(errno, staged, target);
  if (exchange(backup, target)) return ActivatedDirectorySwap(std::move(target), std::move(backup));
  const int err = errno;
  (void)std::rename(backup.c_str(), staged.c_str());  // back to the caller's guard
  if (!exchange_unsupported(err)) return replace_error(err, staged, target);
  return swap_by_renames(staged, target);
}

Status ActivatedDirectorySwap::commit() && {
  if (!backup_) return {};
  return remove_path_if_exists(*backup_);
}

Status ActivatedDirectorySwap::rollback() && {
  const bool target_present = path_present(target_);
  const bool backup_present = backup_ && path_present(*backup_);
  if (target_present && backup_present) {
    // The old tree comes back in one step; the new one, now at the backup
    // name, is deleted after.
    if (exchange(*backup_, target_)) return remove_path_if_exists(*backup_);
    const int err = errno;
    if (!exchange_unsupported(err)) {
      return Error::from_errno(err).context("restore backup directory " + backup_->string() + " -> " +
                                              target_.string());
    }
  }
  if (target_present) {
    if (Status s = remove_tree_out_of_sight(target_); !s) return s;
  }
  if (backup_present) {
    if (std::rename(backup_->c_str(), target_.c_str()) != 0) {
      return Error::from_errno(errno).context("restore backup directory " + backup_->string() + " -> " +
                                              target_.string());
    }
  }
  return {};
}

}  // namespace pelmora::admin::storage

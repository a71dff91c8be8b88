#include "admin/storage/directories.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "admin/storage/util.h"

namespace pelmora::admin::storage {

namespace fs = std::filesystem;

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
  std::optional<fs::path> backup;
  if (path_present(target)) {
    backup = backup_path(target);
    if (std::rename(target.c_str(), backup->c_str()) != 0) {
      return Error::from_errno(errno).context("move existing directory " + target.string() + " to backup " +
                                              backup->string());
    }
  }
  if (std::rename(staged.c_str(), target.c_str()) != 0) {
    Error failure = Error::from_errno(errno).context("replace staged directory " + staged.string() + " -> " +
                                                     target.string());
    if (backup) (void)std::rename(backup->c_str(), target.c_str());
    return failure;
  }
  return ActivatedDirectorySwap(std::move(target), std::move(backup));
}

Status ActivatedDirectorySwap::commit() && {
  if (!backup_) return {};
  return remove_path_if_exists(*backup_);
}

Status ActivatedDirectorySwap::rollback() && {
  if (path_present(target_)) {
    if (Status s = remove_path_if_exists(target_); !s) return s;
  }
  if (backup_ && path_present(*backup_)) {
    if (std::rename(backup_->c_str(), target_.c_str()) != 0) {
      return Error::from_errno(errno).context("restore backup directory " + backup_->string() + " -> " +
                                              target_.string());
    }
  }
  return {};
}

}  // namespace pelmora::admin::storage

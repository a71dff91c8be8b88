// Swapping a staged directory in as the target directory, the old one kept
// as a backup until commit or rollback.
#pragma once

#include <filesystem>
#include <optional>

#include "common/error.h"

namespace pelmora::admin::storage {

class [[nodiscard]] ActivatedDirectorySwap {
 public:
  ActivatedDirectorySwap(std::filesystem::path target, std::optional<std::filesystem::path> backup)
      : target_(std::move(target)), backup_(std::move(backup)) {}

  const std::filesystem::path& target() const { return target_; }
  const std::optional<std::filesystem::path>& backup() const { return backup_; }

  // Deletes the backup, when there is one.
  Status commit() &&;
  // Removes the new tree and renames the backup back.
  Status rollback() &&;

 private:
  std::filesystem::path target_;
  std::optional<std::filesystem::path> backup_;
};

// Moves target (when present) to its backup path and renames staged into
// place; when that rename fails the backup is moved back. The staged path's
// guard stays with the caller.
Result<ActivatedDirectorySwap> activate_directory_swap(std::filesystem::path staged, std::filesystem::path target);

}  // namespace pelmora::admin::storage

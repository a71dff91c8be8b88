// Swapping a staged directory in as the target directory, the old one kept
// as a backup until commit or rollback. Swap and rollback exchange the two
// trees in one step where the file system can, so a reader of the target
// always finds one whole tree there; a tree that is dropped is taken out of
// sight before it is deleted.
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
  // Puts the backup back in place of the new tree, which is deleted.
  Status rollback() &&;

 private:
  std::filesystem::path target_;
  std::optional<std::filesystem::path> backup_;
};

// Installs staged as target; an existing target ends up at its backup path.
// On failure the target is as it was and the staged tree, when it could be
// put back, under its own name, whose guard stays with the caller.
Result<ActivatedDirectorySwap> activate_directory_swap(std::filesystem::path staged, std::filesystem::path target);

}  // namespace pelmora::admin::storage

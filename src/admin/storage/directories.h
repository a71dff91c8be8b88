// Swapping a staged directory in as the target directory, the old one kept
// as a backup until commit or rollback. Swap and rollback exchange the two
// trees in one step where the file system can, so a reader of the target
// always finds one whole tree there; a tree that is dropped is taken out of
// sight before it is deleted. A journal beside the target (journal.h) holds
// the swap from before it begins until the commit or the end of a rollback.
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

  // Removes the journal (the commit), then deletes the backup.
  Status commit() &&;
  // Puts the backup back in place of the new tree, removes the journal,
  // then deletes the new tree.
  Status rollback() &&;

 private:
  std::filesystem::path target_;
  std::optional<std::filesystem::path> backup_;
};

// Whether a failed exchange of two paths means the file system (or kernel)
// cannot exchange at all.
bool exchange_unsupported(int err);

// Installs staged (a directory beside target) as target; an existing
// target ends up at its backup path. On failure the target is as it was and the staged tree, when it could be
// put back, under its own name, whose guard stays with the caller.
Result<ActivatedDirectorySwap> activate_directory_swap(std::filesystem::path staged, std::filesystem::path target);

}  // namespace pelmora::admin::storage

// The record of a replacement under way, kept beside its target from just
// before the new version goes in until the commit, whose moment it marks by
// going away, or the end of a rollback. A pelmora-admin that finds one at
// start knows that replacement never answered success, and undoes it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"

namespace pelmora::admin::storage {

struct Journal {
  enum class Kind { kFile, kDirectory };
  Kind kind = Kind::kFile;
  // Names beside the target: the staged new version (empty for a directory
  // staged elsewhere), and the backup that keeps the old one (none when the
  // target did not exist).
  std::string staged;
  std::optional<std::string> backup;
  // Two directories trade places in one step, so their names alone cannot
  // tell after a crash which tree is where; their inode numbers can.
  uint64_t new_inode = 0;
  std::optional<uint64_t> old_inode;
};

// "." + the target's file name + ".pelmora-journal", beside the target.
std::filesystem::path journal_path(const std::filesystem::path& target);

// Writes the journal (staged beside it, synced, renamed into place, the
// directory synced). Refused when one is there already: an earlier
// replacement of the target was left unfinished and is not overwritten.
Status write_journal(const std::filesystem::path& target, const Journal& journal);

// Removes the journal and syncs its directory; nothing when there is none.
Status remove_journal(const std::filesystem::path& target);

// The journal beside target, nothing when there is none; an error when it
// cannot be read or names paths that are not ours.
Result<std::optional<Journal>> read_journal(const std::filesystem::path& target);

}  // namespace pelmora::admin::storage

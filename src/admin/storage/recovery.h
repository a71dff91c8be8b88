// What pelmora-admin finishes at start, before it serves, for a file or
// directory it replaces: a replacement whose journal is still there never
// answered success and is rolled back; a target missing while a backup of
// it remains is restored from it; staged and backup leftovers of our own
// naming beside it are removed. Every step is reported so that the caller
// can log it.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace pelmora::admin::storage {

enum class TargetKind { kFile, kDirectory };

struct RecoveryStep {
  std::string what;
  std::filesystem::path path;
  // Where the version put at `path` came from.
  std::optional<std::filesystem::path> from;
};

struct Recovery {
  std::vector<RecoveryStep> steps;
  // What is at the target now differs from what was there before.
  bool target_changed = false;
};

// Rolls back the unfinished replacement of target when its journal is
// there; then, when the target is missing and a backup of it remains, puts
// the newest backup in its place. Steps done are in `out` also on failure.
Status finish_replacement(const std::filesystem::path& target, TargetKind kind, Recovery& out);

// Removes the target's backups and every name beside it that is a prefix
// of `staged_prefixes` followed by a random part; never the target, a
// journal, or what a journal still left in place names.
Status remove_leftovers(const std::filesystem::path& target, std::span<const std::string_view> staged_prefixes,
                        Recovery& out);

}  // namespace pelmora::admin::storage

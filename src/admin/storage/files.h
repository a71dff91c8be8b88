// Installing staged files over their targets with backups beside them, and
// the JSON file writer. The activation record is finished by exactly one of
// commit (delete backups) or rollback (restore them); dropping it without
// either leaves the backups and journals on disk for the next start. The
// old version stays at the target until the new one replaces it in one
// rename, and a journal beside each target (journal.h) holds the activation
// until its commit or the end of its rollback.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.h"

namespace pelmora::admin::storage {

struct FileReplacement {
  // Permission bits set exactly on the installed file; absent keeps the
  // staged file's mode.
  std::optional<uint32_t> mode;
  std::filesystem::path staged;
  std::filesystem::path target;
};

struct Activation {
  std::filesystem::path target;
  // Where the previous version went; absent when there was none.
  std::optional<std::filesystem::path> backup;
};

class [[nodiscard]] ActivatedFileReplacements {
 public:
  explicit ActivatedFileReplacements(std::vector<Activation> activations)
      : activations_(std::move(activations)) {}

  // Removes the journals (the commit), then deletes the backups in order;
  // the first failure stops and is returned.
  Status commit() &&;
  // Puts the backups back over the new versions, last first, then removes
  // the journals.
  Status rollback() &&;

 private:
  std::vector<Activation> activations_;
};

// All or nothing: a journal beside every target, every old version kept
// under its backup name, then every staged file (which must lie beside its
// target) renamed into place and the directories synced; a failure undoes
// what was done.
Result<ActivatedFileReplacements> activate_file_replacements(std::vector<FileReplacement> replacements);

// Writes bytes to a staged ".pelmora-write-" file beside target, syncs it
// and installs it.
Result<ActivatedFileReplacements> activate_write_text(const std::filesystem::path& target, std::string_view bytes,
                                                      std::optional<uint32_t> mode = std::nullopt);

// Two-space indented JSON, keys ascending, invalid UTF-8 replaced, one
// closing line feed.
std::string pretty_json_text(const nlohmann::json& value);

Result<ActivatedFileReplacements> activate_write_json(const std::filesystem::path& target, const nlohmann::json& value,
                                                      std::optional<uint32_t> mode = std::nullopt);
// activate_write_json followed at once by commit.
Status atomic_write_json(const std::filesystem::path& target, const nlohmann::json& value,
                         std::optional<uint32_t> mode = std::nullopt);

}  // namespace pelmora::admin::storage

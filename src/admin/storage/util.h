// Names of staged and backup paths, which recovery tells from any other
// file beside a target. All randomness comes from the OS.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace pelmora::admin::storage {

// 6 characters drawn from A-Z, a-z and 0-9.
std::string random_part();

// "." + target's file name + ".backup-" + UUID, beside the target (in the
// system temporary directory when the target has no parent). Never fails.
std::filesystem::path backup_path(const std::filesystem::path& target);

// "." + target's file name + ".backup-": what every backup name of the
// target begins with.
std::string backup_name_prefix(const std::filesystem::path& target);

// Whether name is one of ours: a backup of the target (the prefix above and
// a version-4 UUID), or prefix + 6 random letters/digits.
bool is_backup_name(std::string_view name, const std::filesystem::path& target);
bool is_staged_name(std::string_view name, std::string_view prefix);

}  // namespace pelmora::admin::storage

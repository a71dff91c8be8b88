// Names of staged and backup paths, and the small file-system helpers
// every replacement shares. All randomness comes from the OS.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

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

// The directory that holds target: nothing for "/" (or an empty path), ""
// for a bare name (the working directory).
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& target);

// Creates target's parent with all missing ancestors (mode 0777 before the
// umask); nothing to do when it has none.
Status create_parent_directories(const std::filesystem::path& target);

// Nothing when the path does not exist (symbolic links followed); the whole
// tree when it is a directory; else the file.
Status remove_path_if_exists(const std::filesystem::path& path);

// Sets the permission bits exactly (the umask does not apply).
Status set_mode(const std::filesystem::path& path, uint32_t mode);

// Replaces each byte of an invalid UTF-8 sequence by U+FFFD.
std::string lossy_utf8(const std::string& in);

// Whether anything (even a dangling link) exists at path.
bool path_present(const std::filesystem::path& path);

// Whether the two paths name one file (links not followed).
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// The inode number of what is at path (links not followed).
std::optional<uint64_t> inode_of(const std::filesystem::path& path);

}  // namespace pelmora::admin::storage

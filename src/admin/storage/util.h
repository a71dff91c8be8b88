// Names of staged and backup paths, and the two small file-system helpers
// every replacement shares. All randomness comes from the OS.
#pragma once

#include <filesystem>
#include <string>

#include "common/error.h"

namespace pelmora::admin::storage {

// 6 characters drawn from A-Z, a-z and 0-9.
std::string random_part();

// A fresh random version-4 UUID, 36 lower-case hexadecimal characters.
std::string random_uuid_v4();

// "." + target's file name + ".backup-" + UUID, beside the target (in the
// system temporary directory when the target has no parent). Never fails.
std::filesystem::path backup_path(const std::filesystem::path& target);

// Nothing when the path does not exist (symbolic links followed); the whole
// tree when it is a directory; else the file.
Status remove_path_if_exists(const std::filesystem::path& path);

// Sets the permission bits exactly (the umask does not apply).
Status set_mode(const std::filesystem::path& path, uint32_t mode);

// Replaces each byte of an invalid UTF-8 sequence by U+FFFD.
std::string lossy_utf8(const std::string& in);

// Whether anything (even a dangling link) exists at path.
bool path_present(const std::filesystem::path& path);

}  // namespace pelmora::admin::storage

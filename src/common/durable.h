// Forcing what was written onto stable storage. The device may lose power
// at any moment: a version is durable before it is installed, and an
// installation before it is answered as done.
#pragma once

#include <filesystem>

#include "common/error.h"

namespace pelmora::file {

// fsync of an open file; errors name `shown`.
Status sync_descriptor(int fd, const std::filesystem::path& shown);

// fsync of a directory, so the names in it (renames, new and removed
// entries) survive.
Status sync_directory(const std::filesystem::path& dir);

// The directory that holds path (the working directory for a bare name).
Status sync_parent(const std::filesystem::path& path);

// Every directory of a tree whose files were synced as they were written.
Status sync_tree_directories(const std::filesystem::path& root);

}  // namespace pelmora::file

// Paths and directories: the parent of a path, making the missing parents,
// removing a file or a tree, and setting permission bits. Whatever is
// looked at goes through statx (file_info.h), so files dated after 2038 are
// seen on 32-bit ARM too. Errors carry the system error and name the path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/error.h"

namespace pelmora::file {

// The directory that holds target: nothing for "/" (or an empty path), ""
// for a bare name (the working directory).
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& target);

// Creates target's parent with all missing ancestors (mode 0777 before the
// umask); nothing to do when it has none.
Status create_parent_directories(const std::filesystem::path& target);

enum class Links {
  kFollow,  // what is there is told by stat: a dangling link counts as nothing
  kSelf,    // by lstat: a dangling link is removed too, and an entry gone
            // meanwhile is no error
};

// Nothing to do when nothing is at path; the whole tree when it is a
// directory; else the file. A link is removed itself, never what it names.
Status remove_path_if_exists(const std::filesystem::path& path, Links links = Links::kFollow);

// Sets the permission bits exactly (the umask does not apply).
Status set_mode(const std::filesystem::path& path, uint32_t mode);

}  // namespace pelmora::file

/*
 * Thin wrappers over the common file layer: a size-capped, UTF-8-checked whole-file read, and a
 * probe that reports only whether stat succeeds.
 */
#include "admin/fs_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/file.h"
#include "common/file_info.h"
#include "common/text.h"

namespace pelmora::admin {

Result<std::string> read_file_text(const std::string& path, std::size_t max_bytes) {
  return file::read_all(path, max_bytes, {.utf8 = true});
}

bool path_has_metadata(const std::string& path) { return file::stat_info(path).ok(); }

}  // namespace pelmora::admin

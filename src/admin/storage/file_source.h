// libzip sources that read one regular file with pread: the uploaded
// archive the reader opens, and each project file the download archive
// adds. libzip's own file sources stat the file through the C library's
// 32-bit time_t on 32-bit ARM, which fails for any file dated after 2038;
// these ask libzip to stat nothing.
#pragma once

#include <zip.h>

#include <cstdint>
#include <filesystem>

#include "common/error.h"
#include "common/fd.h"

namespace pelmora::admin::storage {

// The whole regular file behind `fd`, which the source takes over and
// closes when libzip frees it; an error (the descriptor closed) when it is
// no regular file. An empty file is no archive, as for libzip's own.
Result<zip_source_t*> descriptor_source(file::Fd fd);

// The file at `path`, of `size` bytes, opened only when libzip starts
// reading it (so a large project never holds many descriptors), without
// following a link and non-blocking, and only if it is a regular file.
Result<zip_source_t*> path_source(std::filesystem::path path, std::uint64_t size);

}  // namespace pelmora::admin::storage

// A libzip source over an open descriptor, read with pread: how the archive
// reader reads an uploaded archive. libzip's own file sources stat the file
// through the C library's 32-bit time_t on 32-bit ARM, which fails for any
// file dated after 2038; this one asks libzip to stat nothing.
#pragma once

#include <zip.h>

#include "common/error.h"
#include "common/fd.h"

namespace pelmora::admin::storage {

// A source of the whole regular file behind `fd`, which it takes over and
// closes when libzip frees the source; an error (with the descriptor closed)
// when the descriptor cannot be read as one.
Result<zip_source_t*> descriptor_source(file::Fd fd);

}  // namespace pelmora::admin::storage

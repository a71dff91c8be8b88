// Building the download archive of the project directory: a ZIP (deflate,
// no password) in a ".pelmora-project-download-" file of the system
// temporary directory, deleted when its guard is released.
#pragma once

#include <filesystem>
#include <string_view>

#include "admin/storage/staging.h"
#include "common/error.h"

namespace pelmora::admin::storage {

inline constexpr std::string_view kProjectDownloadPrefix = ".pelmora-project-download-";

// Packs every directory and regular file below project_dir (depth first,
// directories before their contents); any other kind of entry fails the
// build. On failure the temporary file is already deleted.
Result<StagedPath> stage_project_archive(const std::filesystem::path& project_dir);

// Same, with the temporary file created in tmp_dir (tests).
Result<StagedPath> stage_project_archive_in(const std::filesystem::path& project_dir,
                                            const std::filesystem::path& tmp_dir);

}  // namespace pelmora::admin::storage

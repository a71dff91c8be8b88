// Extraction of an uploaded project archive (ZIP, optionally encrypted with
// the traditional cipher or AES) into a staged directory beside the project
// directory. Unsafe entry names are skipped, never followed out of the root.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "admin/storage/staging.h"
#include "common/error.h"

namespace pelmora::admin::storage {

inline constexpr uint64_t kMaxDecompressedBytes = 1'073'741'824;
// The reader loads the whole central directory into memory, so its size is
// checked before the archive is opened.
inline constexpr uint64_t kMaxArchiveEntries = 100'000;
inline constexpr uint64_t kMaxCentralDirectoryBytes = 64ull * 1024 * 1024;

inline constexpr std::string_view kProjectStagePrefix = ".pelmora-project-stage-";
inline constexpr std::string_view kProjectUploadPrefix = ".pelmora-project-upload-";

inline constexpr std::string_view kTooLargeMessage = "uploaded archive decompresses to more than the maximum allowed size";
inline constexpr std::string_view kInvalidPasswordMessage = "invalid password for archive";
inline constexpr std::string_view kNoFilesMessage = "archive did not contain any project files";

struct ExtractionLimits {
  uint64_t max_total_bytes = kMaxDecompressedBytes;
  uint64_t max_entries = kMaxArchiveEntries;
  uint64_t max_central_directory_bytes = kMaxCentralDirectoryBytes;
};

struct ProjectExtractionError {
  enum class Kind {
    kTooLarge,         // 413, kTooLargeMessage
    kInvalidPassword,  // 400, kInvalidPasswordMessage
    kNoFiles,          // 400, kNoFilesMessage
    kOther,            // 500, the error chain
  };
  Kind kind;
  // For the first three kinds, their fixed message.
  Error error;
};

// The staged directory holding the extracted tree, or why there is none.
using ExtractionResult = std::variant<StagedPath, ProjectExtractionError>;

// Extracts archive into a new ".pelmora-project-stage-" directory beside
// project_dir. The archive guard is released (the file deleted) before this
// returns, whatever the outcome; on failure nothing staged remains.
ExtractionResult extract_project_archive(StagedPath archive, const std::filesystem::path& project_dir,
                                         const std::optional<std::string>& password,
                                         const ExtractionLimits& limits = {});

// Lexical normalisation of an entry name: the path relative to the root
// ("" for the root itself), or nothing when the name is unsafe (NUL,
// leading "/", a backslash, or climbing above the root with "..").
std::optional<std::string> normalize_entry_name(std::string_view name);

}  // namespace pelmora::admin::storage

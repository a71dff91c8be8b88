// Extraction of an uploaded project archive: the first line is the archive
// password (none when empty), the rest the archive bytes, written to a file
// in a scratch directory and extracted beside a project directory there.
// The uploaded file is gone afterwards whatever happened; a staged tree
// holds only directories and regular files, all below the staged root, and
// no more bytes than the limit; once the stage is dropped nothing is left
// in the scratch directory, so nothing was written outside the stage.
// The first line also goes through the entry-name normalisation alone: a
// name it keeps is relative, without "." or ".." segments.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <variant>

#include "admin/storage/extract.h"
#include "admin/storage/staging.h"
#include "fuzz/fuzz_support.h"

namespace storage = pelmora::admin::storage;
namespace fs = std::filesystem;

namespace {

constexpr storage::ExtractionLimits kLimits{.max_total_bytes = 1 << 20, .max_entries = 256,
                                             .max_central_directory_bytes = 1 << 20};

struct Scratch {
  fs::path dir;
  ~Scratch() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};
Scratch g_scratch;

bool is_below(const fs::path& p, const fs::path& root) {
  auto rel = p.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

void check_stage(const fs::path& stage) {
  FUZZ_CHECK(stage.parent_path() == g_scratch.dir);
  FUZZ_CHECK(stage.filename().string().starts_with(storage::kProjectStagePrefix));
  const fs::path root = fs::canonical(stage);
  uint64_t bytes = 0;
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(stage)) {
    fs::file_status st = e.symlink_status();
    FUZZ_CHECK(fs::is_regular_file(st) || fs::is_directory(st));
    FUZZ_CHECK(is_below(fs::canonical(e.path()), root));
    if (fs::is_regular_file(st)) {
      bytes += fs::file_size(e.path());
      ++files;
    }
  }
  FUZZ_CHECK(files > 0);
  FUZZ_CHECK(bytes <= kLimits.max_total_bytes);
}

void check_entry_name(std::string_view name) {
  if (auto rel = storage::normalize_entry_name(name)) FUZZ_CHECK(pelmora::fuzz::is_clean_relative_path(*rel));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string tmpl = (fs::temp_directory_path() / "pelmora-fuzz-zip-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) pelmora::fuzz::check_failed("a scratch directory", __FILE__, __LINE__);
  g_scratch.dir = tmpl;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view archive = pelmora::fuzz::as_text(data, size);
  std::string_view line = pelmora::fuzz::take_line(archive);
  std::optional<std::string> password;
  if (!line.empty()) password = std::string(line);
  check_entry_name(line);

  const fs::path upload = g_scratch.dir / ".upload.zip";
  {
    int fd = ::open(upload.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(::write(fd, archive.data(), archive.size()) == static_cast<ssize_t>(archive.size()));
    ::close(fd);
  }
  {
    storage::ExtractionResult result =
        storage::extract_project_archive(storage::StagedPath(upload), g_scratch.dir / "project", password, kLimits);
    FUZZ_CHECK(!fs::exists(fs::symlink_status(upload)));
    if (auto* stage = std::get_if<storage::StagedPath>(&result)) check_stage(stage->path());
  }
  FUZZ_CHECK(fs::is_empty(g_scratch.dir));
  return 0;
}

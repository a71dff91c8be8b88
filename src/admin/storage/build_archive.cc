#include "admin/storage/build_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include <zip.h>

#include "admin/storage/file_source.h"
#include "common/directory.h"
#include "common/file_info.h"
#include "common/text.h"

namespace pelmora::admin::storage {

namespace fs = std::filesystem;

namespace {

// 1980-01-01 00:00:00 in MS-DOS form.
constexpr zip_uint16_t kDosTime = 0;
constexpr zip_uint16_t kDosDate = (1 << 5) | 1;
constexpr zip_uint32_t kDirAttributes = (040755u << 16) | 0x10u;
constexpr zip_uint32_t kFileAttributes = 0100644u << 16;

struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};

Error zip_failure(zip_t* za) { return Error(zip_error_strerror(zip_get_error(za))); }

Error walk_error(const std::error_code& ec, const fs::path& at) {
  return Error::from_errno(ec.value()).context("walk project directory " + at.string());
}

Status add_directory(zip_t* za, const std::string& name) {
  zip_int64_t idx = zip_dir_add(za, name.c_str(), ZIP_FL_ENC_UTF_8);
  if (idx < 0) return zip_failure(za);
  auto i = static_cast<zip_uint64_t>(idx);
  if (zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, kDirAttributes) != 0 ||
      zip_file_set_dostime(za, i, kDosTime, kDosDate, 0) != 0) {
    return zip_failure(za);
  }
  return Status::success();
}

Status add_file(zip_t* za, const std::string& name, const fs::path& path, uint64_t size) {
  Result<zip_source_t*> source = path_source(path, size);
  if (!source) return std::move(source).error();
  zip_source_t* src = *source;
  zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    zip_source_free(src);
    return zip_failure(za);
  }
  auto i = static_cast<zip_uint64_t>(idx);
  if (zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 6) != 0 ||
      zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, kFileAttributes) != 0 ||
      zip_file_set_dostime(za, i, kDosTime, kDosDate, 0) != 0) {
    return zip_failure(za);
  }
  return Status::success();
}

// The end record of an archive with no entries (the writer would delete
// the file instead).
Status write_empty_archive(StagedFile& file) {
  static constexpr char kEnd[22] = {'P', 'K', 5, 6};
  return file.write_all(std::string_view(kEnd, sizeof kEnd));
}

}  // namespace

Result<StagedPath> stage_project_archive_in(const fs::path& project_dir, const fs::path& tmp_dir) {
  Result<StagedFile> file = tempfile_in_dir(tmp_dir, kProjectDownloadPrefix);
  if (!file) return std::move(file).error().context("create staged project archive");
  const fs::path path = file->path();
  // libzip writes a name of its own beside the staged file (and renames it
  // over that): a new name it finds absent. Handed an existing file, it
  // would stat it through the C library's 32-bit time_t on 32-bit ARM,
  // which fails for a file dated after 2038.
  const fs::path written = path.string() + ".zip";
  struct RemoveWritten {
    const fs::path& at;
    ~RemoveWritten() { ::unlink(at.c_str()); }
  } remove_written{written};

  int zerr = 0;
  std::unique_ptr<zip_t, ZipDiscard> za(zip_open(written.c_str(), ZIP_CREATE | ZIP_EXCL, &zerr));
  if (!za) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    Error out(zip_error_strerror(&e));
    zip_error_fini(&e);
    return out;
  }

  std::error_code ec;
  fs::recursive_directory_iterator it(project_dir, fs::directory_options::none, ec);
  if (ec) return walk_error(ec, project_dir);
  size_t added = 0;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return walk_error(ec, project_dir);
    const fs::path& entry = it->path();
    std::string rel = text::lossy_utf8(entry.lexically_relative(project_dir).generic_string());
    if (rel.empty() || rel == ".") continue;
    // Not the entry's own status calls: they stat through the 32-bit
    // time_t on 32-bit ARM, which fails for a file dated after 2038.
    int err = 0;
    Result<file::FileInfo> st = file::lstat_info(entry.string(), &err);
    if (!st) return walk_error(std::error_code(err, std::system_category()), entry);
    Status step;
    if (S_ISDIR(st->mode)) {
      step = add_directory(za.get(), rel + "/");
    } else if (S_ISREG(st->mode)) {
      step = add_file(za.get(), rel, entry, st->size);
    } else {
      return Error("project export does not support symlink or special entry " + (project_dir / rel).string());
    }
    if (!step) return std::move(step).error();
    ++added;
  }
  if (ec) return walk_error(ec, project_dir);

  if (added == 0) {
    za.reset();
    if (Status s = write_empty_archive(*file); !s) return std::move(s).error();
  } else {
    if (zip_close(za.get()) != 0) return zip_failure(za.get());
    (void)za.release();
    // Private, and then in the staged file's place.
    if (Status s = file::set_mode(written, 0600); !s) return std::move(s).error();
    if (::rename(written.c_str(), path.c_str()) != 0) {
      return Error::from_errno(errno).context("rename staged project archive " + written.string());
    }
  }
  if (Status s = file->close(); !s) return std::move(s).error();
  return std::move(*file).into_guard();
}

Result<StagedPath> stage_project_archive(const fs::path& project_dir) {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return stage_project_archive_in(project_dir, tmp);
}

}  // namespace pelmora::admin::storage

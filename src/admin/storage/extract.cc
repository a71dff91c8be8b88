#include "admin/storage/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <zip.h>

#include "admin/storage/aes_auth.h"
#include "admin/storage/central_directory.h"
#include "logging/log.h"

namespace pelmora::admin::storage {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "pelmora_admin::admin::storage::extract";
constexpr size_t kCopyBuffer = 65536;

using Kind = ProjectExtractionError::Kind;

ProjectExtractionError other(Error e) { return {Kind::kOther, std::move(e)}; }
ProjectExtractionError fixed(Kind kind, std::string_view message) { return {kind, Error(std::string(message))}; }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int take() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

struct ZipClose {
  void operator()(zip_t* z) const { zip_discard(z); }
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::vector<std::string> split(const std::string& rel) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string::npos) slash = rel.size();
    if (slash > start) out.push_back(rel.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// Walks (creating as needed) the directories comps[0, count) below root
// without following any symbolic link; returns the innermost directory.
Result<Fd> open_dirs(int root, const std::vector<std::string>& comps, size_t count, const fs::path& shown) {
  Fd cur(::dup(root));
  if (cur.get() < 0) return Error::from_errno(errno).context("open directory " + shown.string());
  for (size_t i = 0; i < count; ++i) {
    if (::mkdirat(cur.get(), comps[i].c_str(), 0777) != 0 && errno != EEXIST) {
      return Error::from_errno(errno).context("create directory " + shown.string());
    }
    int next = ::openat(cur.get(), comps[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return Error::from_errno(errno).context("create directory " + shown.string());
    cur = Fd(next);
  }
  return cur;
}

Status write_all(int fd, const unsigned char* p, size_t n, const fs::path& shown) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno(errno).context("write " + shown.string());
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

bool is_special_unix_entry(zip_t* za, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attr) != 0) return false;
  if (opsys != ZIP_OPSYS_UNIX) return false;
  mode_t type = static_cast<mode_t>(attr >> 16) & S_IFMT;
  return type != 0 && type != S_IFREG && type != S_IFDIR;
}

struct Progress {
  uint64_t files = 0;
  uint64_t total = 0;
  uint64_t skipped = 0;  // unsafe names, links and special files
};

// Writes one opened entry below root. crc_waiver: the entry's code was
// verified and its stored CRC is zero, so the reader's checksum error at the
// very end of its data is expected.
std::optional<ProjectExtractionError> extract_archive_entry(zip_t* za, zip_file_t* zf, zip_uint64_t index,
                                                            const std::string& name, int root, const fs::path& root_path,
                                                            Progress& progress, const ExtractionLimits& limits,
                                                            bool crc_waiver, std::vector<unsigned char>& buf) {
  std::optional<std::string> rel = normalize_entry_name(name);
  if (!rel || is_special_unix_entry(za, index)) {
    ++progress.skipped;
    return std::nullopt;
  }
  const bool is_dir = !name.empty() && name.back() == '/';
  std::vector<std::string> comps = split(*rel);
  const fs::path shown = root_path / *rel;
  if (is_dir) {
    Result<Fd> dir = open_dirs(root, comps, comps.size(), shown);
    if (!dir) return other(std::move(dir).error());
    return std::nullopt;
  }
  if (comps.empty()) return std::nullopt;  // the root itself cannot be a file
  Result<Fd> parent = open_dirs(root, comps, comps.size() - 1, shown.parent_path());
  if (!parent) return other(std::move(parent).error());
  Fd out(::openat(parent->get(), comps.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (out.get() < 0) return other(Error::from_errno(errno).context("create file " + shown.string()));

  zip_stat_t st;
  zip_stat_init(&st);
  const bool have_size = zip_stat_index(za, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE);
  uint64_t entry_bytes = 0;
  while (true) {
    zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
    if (n < 0) {
      int code = zip_error_code_zip(zip_file_get_error(zf));
      if (crc_waiver && code == ZIP_ER_CRC && have_size && entry_bytes == st.size) break;
      return other(Error(zip_file_strerror(zf)).context("read archive entry " + shown.string()));
    }
    if (n == 0) break;
    const uint64_t len = static_cast<uint64_t>(n);
    entry_bytes += len;
    progress.total = progress.total > UINT64_MAX - len ? UINT64_MAX : progress.total + len;
    if (progress.total > limits.max_total_bytes) return fixed(Kind::kTooLarge, kTooLargeMessage);
    if (Status s = write_all(out.get(), buf.data(), static_cast<size_t>(n), shown); !s) {
      return other(std::move(s).error());
    }
  }
  if (::close(out.take()) != 0) return other(Error::from_errno(errno).context("close " + shown.string()));
  ++progress.files;
  return std::nullopt;
}

// Unencrypted, or encrypted with a method the reader can decrypt.
bool encryption_supported(zip_t* za, zip_uint64_t index) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_ENCRYPTION_METHOD)) return true;
  return st.encryption_method == ZIP_EM_NONE || zip_encryption_method_supported(st.encryption_method, 0) != 0;
}

bool is_aes(uint16_t method) {
  return method == ZIP_EM_AES_128 || method == ZIP_EM_AES_192 || method == ZIP_EM_AES_256;
}

ExtractionResult extract(const fs::path& archive_path, const fs::path& project_dir,
                         const std::optional<std::string>& password, const ExtractionLimits& limits) {
  const std::string shown_archive = archive_path.string();
  Fd archive_fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (archive_fd.get() < 0) return other(Error::from_errno(errno).context("open uploaded archive " + shown_archive));
  Result<CentralDirectoryClaim> claim = inspect_central_directory(archive_fd.get());
  if (!claim) return other(std::move(claim).error());
  if (claim->entries > limits.max_entries) {
    return other(Error("archive lists " + std::to_string(claim->entries) + " entries, more than " +
                       std::to_string(limits.max_entries))
                     .context("read uploaded archive " + shown_archive));
  }
  if (claim->directory_bytes > limits.max_central_directory_bytes) {
    return other(Error("archive directory of " + std::to_string(claim->directory_bytes) + " bytes is too large")
                     .context("read uploaded archive " + shown_archive));
  }

  zip_error_t zerr;
  zip_error_init(&zerr);
  zip_source_t* src = zip_source_filep_create(::fdopen(archive_fd.get(), "rb"), 0, -1, &zerr);
  if (!src) {
    Error e(zip_error_strerror(&zerr));
    zip_error_fini(&zerr);
    return other(std::move(e).context("read uploaded archive " + shown_archive));
  }
  archive_fd.take();  // the FILE* inside the source owns it now
  std::unique_ptr<zip_t, ZipClose> za(zip_open_from_source(src, ZIP_RDONLY, &zerr));
  if (!za) {
    zip_source_free(src);
    Error e(zip_error_strerror(&zerr));
    zip_error_fini(&zerr);
    return other(std::move(e).context("read uploaded archive " + shown_archive));
  }
  zip_error_fini(&zerr);

  Result<StagedPath> stage = tempdir_in_parent(project_dir, kProjectStagePrefix);
  if (!stage) return other(std::move(stage).error());
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  if (count <= 0) return fixed(Kind::kNoFiles, kNoFilesMessage);
  if (static_cast<uint64_t>(count) > limits.max_entries) {
    return other(Error("archive lists " + std::to_string(count) + " entries, more than " +
                       std::to_string(limits.max_entries))
                     .context("read uploaded archive " + shown_archive));
  }

  Fd root(::open(stage->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0) return other(Error::from_errno(errno).context("open staged directory " + stage->path().string()));

  std::vector<unsigned char> buf(kCopyBuffer);
  Progress progress;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    const char* raw_name = zip_get_name(za.get(), i, ZIP_FL_ENC_STRICT);
    if (!raw_name) return other(Error(zip_strerror(za.get())).context("read archive entry name"));
    const std::string name(raw_name);

    std::unique_ptr<zip_file_t, ZipClose> zf;
    bool crc_waiver = false;
    if (password) {
      // Asked to decrypt with a method it does not know, the reader leaks
      // what it set up for the entry, so such an entry is refused first.
      if (!encryption_supported(za.get(), i)) {
        return other(Error("encryption method not supported").context("open archive entry " + name));
      }
      zf.reset(zip_fopen_index_encrypted(za.get(), i, 0, password->c_str()));
      if (!zf) {
        if (zip_error_code_zip(zip_get_error(za.get())) == ZIP_ER_WRONGPASSWD) {
          return fixed(Kind::kInvalidPassword, kInvalidPasswordMessage);
        }
        zip_error_clear(za.get());
        zf.reset(zip_fopen_index(za.get(), i, 0));
        if (!zf) return other(Error(zip_strerror(za.get())).context("open archive entry " + name));
      }
      zip_stat_t st;
      zip_stat_init(&st);
      // With a zero CRC the reader fails every entry at its end, so the
      // entry's own authentication code decides; otherwise the reader checks
      // code and CRC itself.
      if (zip_stat_index(za.get(), i, 0, &st) == 0 && (st.valid & ZIP_STAT_ENCRYPTION_METHOD) &&
          is_aes(st.encryption_method) && (st.valid & ZIP_STAT_CRC) && st.crc == 0) {
        Result<AesCheck> check = verify_aes_entry(za.get(), i, st.encryption_method, *password);
        if (!check) return other(std::move(check).error().context("open archive entry " + name));
        if (*check == AesCheck::kWrongPassword) return fixed(Kind::kInvalidPassword, kInvalidPasswordMessage);
        if (*check == AesCheck::kTampered) {
          return other(Error("authentication code does not match").context("verify archive entry " + name));
        }
        crc_waiver = true;
      }
    } else {
      zf.reset(zip_fopen_index(za.get(), i, 0));
      if (!zf) return other(Error(zip_strerror(za.get())).context("open archive entry " + name));
    }
    if (auto failed = extract_archive_entry(za.get(), zf.get(), i, name, root.get(), stage->path(), progress, limits,
                                            crc_waiver, buf)) {
      return std::move(*failed);
    }
  }
  if (progress.skipped > 0) {
    PLOG_WARN(kLogTarget, "skipped unsafe archive entries", logging::field("count", progress.skipped));
  }
  if (progress.files == 0) return fixed(Kind::kNoFiles, kNoFilesMessage);
  return std::move(*stage);
}

}  // namespace

std::optional<std::string> normalize_entry_name(std::string_view name) {
  if (name.empty()) return std::string();
  if (name.front() == '/' || name.find('\0') != std::string_view::npos || name.find('\\') != std::string_view::npos) {
    return std::nullopt;
  }
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    std::string_view comp = name.substr(start, slash - start);
    if (comp == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!comp.empty() && comp != ".") {
      parts.push_back(comp);
    }
    start = slash + 1;
  }
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

ExtractionResult extract_project_archive(StagedPath archive, const fs::path& project_dir,
                                         const std::optional<std::string>& password, const ExtractionLimits& limits) {
  // Declared first, so the archive file goes after the reader has closed it.
  StagedPath archive_guard = std::move(archive);
  return extract(archive_guard.path(), project_dir, password, limits);
}

}  // namespace pelmora::admin::storage

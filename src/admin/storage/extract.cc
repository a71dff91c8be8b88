/*
 * Extracts a ZIP upload into a new staged directory beside the project directory. The archive is
 * read twice over one open file: libzip reads it through a duplicated descriptor, and
 * read_central_directory walks the same bytes on its own. Each libzip entry must match the walked
 * entry at the same index in name, size and compressed size. Each entry is then opened by
 * open_entry (AES entries from our descriptor, others through libzip) and passed as an EntryReader
 * to extract_archive_entry, which writes it below the stage root using descriptor-relative calls.
 * A Progress record shared by all entries counts files, decompressed bytes and skipped entries,
 * and the stage is returned only when at least one file was written.
 */
#include "admin/storage/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <zip.h>

#include "admin/storage/aes_entry.h"
#include "admin/storage/central_directory.h"
#include "admin/storage/entry_reader.h"
#include "admin/storage/file_source.h"
#include "common/durable.h"
#include "common/fd.h"
#include "common/file.h"
#include "logging/log.h"

namespace pelmora::admin::storage {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "pelmora_admin::admin::storage::extract";
// One 64 KiB buffer is allocated once in extract and reused for every entry's copy.
constexpr size_t kCopyBuffer = 65536;

using Kind = ProjectExtractionError::Kind;

// Wraps an underlying error as kOther, the kind whose message is the error chain itself.
ProjectExtractionError other(Error e) { return {Kind::kOther, std::move(e)}; }
// For the kinds with a fixed user-facing message, the Error carries only that message.
ProjectExtractionError fixed(Kind kind, std::string_view message) { return {kind, Error(std::string(message))}; }

using file::Fd;

// One deleter for both libzip handles; zip_discard closes the archive without writing anything
// back.
struct ZipClose {
  void operator()(zip_t* z) const { zip_discard(z); }
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Splits a normalised path at '/', dropping empty pieces: "a//b/" gives {"a","b"} and "" gives {}.
// The loop also runs when start equals the size, so a last component with no trailing slash is
// kept.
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
  // Starts from a duplicate, so the caller's root descriptor stays open whatever happens to cur.
  Fd cur(::dup(root));
  if (cur.get() < 0) return Error::from_errno(errno).context("open directory " + shown.string());
  for (size_t i = 0; i < count; ++i) {
    // EEXIST is accepted, so a directory made by an earlier entry, or listed twice, is reused; the
    // openat below then requires it to be a real directory.
    if (::mkdirat(cur.get(), comps[i].c_str(), 0777) != 0 && errno != EEXIST) {
      return Error::from_errno(errno).context("create directory " + shown.string());
    }
    // O_DIRECTORY with O_NOFOLLOW makes this fail on a symbolic link or a file, so the walk cannot
    // be led out of the stage.
    int next = ::openat(cur.get(), comps[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return Error::from_errno(errno).context("create directory " + shown.string());
    // Assigning closes the previous level, so only the innermost descriptor stays open.
    cur = Fd(next);
  }
  return cur;
}

// The Unix mode sits in the upper 16 bits of the external attributes. A type of 0, an unreadable
// attribute, or an entry from another system counts as ordinary.
bool is_special_unix_entry(zip_t* za, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attr) != 0) return false;
  if (opsys != ZIP_OPSYS_UNIX) return false;
  mode_t type = static_cast<mode_t>(attr >> 16) & S_IFMT;
  return type != 0 && type != S_IFREG && type != S_IFDIR;
}

// An entry the ZIP reader decodes (plain or traditionally encrypted).
class ZipReaderEntry final : public EntryReader {
 public:
  explicit ZipReaderEntry(zip_file_t* f) : f_(f) {}
  // zip_fread decodes into out; a negative count becomes an error carrying libzip's message for
  // this file.
  Result<size_t> read(std::span<unsigned char> out) override {
    zip_int64_t n = zip_fread(f_.get(), out.data(), out.size());
    if (n < 0) return Error(zip_file_strerror(f_.get()));
    return static_cast<size_t>(n);
  }

 private:
  std::unique_ptr<zip_file_t, ZipClose> f_;
};

// Counts kept across all entries of one archive. files is raised only after a complete, synced
// write.
struct Progress {
  uint64_t files = 0;
  uint64_t total = 0;
  uint64_t skipped = 0;  // unsafe names, links and special files
};

// Writes one opened entry below root.
std::optional<ProjectExtractionError> extract_archive_entry(zip_t* za, zip_uint64_t index, EntryReader& reader,
                                                            const std::string& name, int root, const fs::path& root_path,
                                                            Progress& progress, const ExtractionLimits& limits,
                                                            std::vector<unsigned char>& buf) {
  // Unsafe and special entries are counted and skipped rather than failed, so the rest of the
  // archive is still extracted.
  std::optional<std::string> rel = normalize_entry_name(name);
  if (!rel || is_special_unix_entry(za, index)) {
    ++progress.skipped;
    return std::nullopt;
  }
  // Whether an entry is a directory comes from the raw name's trailing slash, because
  // normalisation drops it: "docs/" and "docs" both give "docs".
  const bool is_dir = !name.empty() && name.back() == '/';
  std::vector<std::string> comps = split(*rel);
  const fs::path shown = root_path / *rel;
  if (is_dir) {
    // A directory entry creates every component, and the returned descriptor is closed at once.
    Result<Fd> dir = open_dirs(root, comps, comps.size(), shown);
    if (!dir) return other(std::move(dir).error());
    return std::nullopt;
  }
  // Names such as "." or "a/.." normalise to the root; as files they are passed over without being
  // counted as skipped.
  if (comps.empty()) return std::nullopt;  // the root itself cannot be a file
  // Only the parent directories are walked; the last component is the file's own name.
  Result<Fd> parent = open_dirs(root, comps, comps.size() - 1, shown.parent_path());
  if (!parent) return other(std::move(parent).error());
  // O_NOFOLLOW refuses a symbolic link at the final name, and O_TRUNC lets a later entry with the
  // same name replace an earlier one's data.
  Fd out(::openat(parent->get(), comps.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (out.get() < 0) return other(Error::from_errno(errno).context("create file " + shown.string()));

  while (true) {
    Result<size_t> got = reader.read(buf);
    if (!got) return other(std::move(got).error().context("read archive entry " + shown.string()));
    const uint64_t len = *got;
    if (len == 0) break;
    // Saturating addition: the total never wraps, so a huge chunk cannot bring it back under the
    // limit.
    progress.total = progress.total > UINT64_MAX - len ? UINT64_MAX : progress.total + len;
    // Checked before each write, so a chunk that would take the total over the limit is never
    // written, whatever size the entry claims.
    if (progress.total > limits.max_total_bytes) return fixed(Kind::kTooLarge, kTooLargeMessage);
    std::string_view chunk(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(len));
    if (Status s = file::write_all(out.get(), chunk); !s) {
      return other(std::move(s).error().context("write " + shown.string()));
    }
  }
  // The tree is swapped in as a whole later: its data must be on disk by then.
  if (Status s = file::sync_descriptor(out.get(), shown); !s) return other(std::move(s).error());
  // take() hands over the descriptor so Fd does not close it again; a failing close is reported as
  // an error.
  if (::close(out.take()) != 0) return other(Error::from_errno(errno).context("close " + shown.string()));
  ++progress.files;
  return std::nullopt;
}

// Unencrypted, or encrypted with a method the reader can decrypt.
bool encryption_supported(zip_t* za, zip_uint64_t index) {
  zip_stat_t st;
  zip_stat_init(&st);
  // When libzip cannot stat the entry or gives no encryption method, the entry counts as supported
  // and opening it decides.
  if (zip_stat_index(za, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_ENCRYPTION_METHOD)) return true;
  // A second argument of 0 asks whether libzip can decrypt with this method.
  return st.encryption_method == ZIP_EM_NONE || zip_encryption_method_supported(st.encryption_method, 0) != 0;
}

// The entry as the reader lists it must be the one of our own directory
// walk, or names and data could come from two different directories.
bool same_entry(zip_t* za, zip_uint64_t index, const DirectoryEntry& entry) {
  // ZIP_FL_ENC_RAW gives the name bytes as stored, so they can be compared with the bytes from our
  // own walk.
  const char* raw = zip_get_name(za, index, ZIP_FL_ENC_RAW);
  if (!raw) return false;
  // The reader's C string stops at a NUL or has it replaced by a blank.
  const std::string_view theirs(raw), ours(entry.name);
  // ours "a\0b" (3 bytes) with theirs "a" (1 byte) passes, because ours[1] is NUL; theirs "ab"
  // with ours "a" fails on length.
  if (theirs.size() > ours.size() || (theirs.size() < ours.size() && ours[theirs.size()] != '\0')) return false;
  for (size_t i = 0; i < theirs.size(); ++i) {
    // A position holding NUL in ours is skipped, since libzip may show a blank there.
    if (ours[i] != '\0' && ours[i] != theirs[i]) return false;
  }
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, index, 0, &st) != 0) return false;
  // Each size is compared only where libzip marks it valid.
  return (!(st.valid & ZIP_STAT_SIZE) || st.size == entry.size) &&
         (!(st.valid & ZIP_STAT_COMP_SIZE) || st.comp_size == entry.compressed_size);
}

// A name for messages: the decoded name, or the raw bytes with NUL spelt out.
std::string shown_name(const std::string& raw, const char* decoded) {
  // The three bytes a, NUL, b are shown as "a\0b" with a literal backslash and zero, so the
  // message still reveals the NUL.
  if (raw.find('\0') == std::string::npos && decoded) return decoded;
  std::string out;
  for (char c : raw) out += c == '\0' ? std::string("\\0") : std::string(1, c);
  return out;
}

using OpenedEntry = std::variant<std::unique_ptr<EntryReader>, ProjectExtractionError>;

// Returns a reader for the entry at index, or the error that stops extraction. AES entries go to
// open_aes_entry on archive_fd; every other entry goes through libzip.
OpenedEntry open_entry(zip_t* za, zip_uint64_t index, int archive_fd, const DirectoryEntry& entry,
                       const std::optional<std::string>& password, const std::string& shown) {
  auto open_failed = [&](Error e) -> OpenedEntry { return other(std::move(e).context("open archive entry " + shown)); };
  if (entry.method == kAesMethod) {
    if (!password) return open_failed(Error("no password provided"));
    Result<std::unique_ptr<EntryReader>> reader = open_aes_entry(archive_fd, entry, *password);
    if (!reader) return open_failed(std::move(reader).error());
    // A successful result holding no reader is taken as a wrong password.
    if (!*reader) return fixed(Kind::kInvalidPassword, kInvalidPasswordMessage);
    return std::move(*reader);
  }
  zip_file_t* f = nullptr;
  if (password) {
    // The reader takes the password as a C string; one holding NUL would be
    // cut short, so it cannot be the password of an encrypted entry.
    if ((entry.flags & 1) && password->find('\0') != std::string::npos) {
      return fixed(Kind::kInvalidPassword, kInvalidPasswordMessage);
    }
    // Asked to decrypt with a method it does not know, the reader leaks what
    // it set up for the entry, so such an entry is refused first.
    if (!encryption_supported(za, index)) return open_failed(Error("encryption method not supported"));
    f = zip_fopen_index_encrypted(za, index, 0, password->c_str());
    if (!f) {
      // Only a wrong password is reported as such. Any other failure is cleared, and the entry is
      // opened again below without a password, whose result then decides.
      if (zip_error_code_zip(zip_get_error(za)) == ZIP_ER_WRONGPASSWD) {
        return fixed(Kind::kInvalidPassword, kInvalidPasswordMessage);
      }
      zip_error_clear(za);
    }
  }
  if (!f) f = zip_fopen_index(za, index, 0);
  // libzip's message for the archive describes why the plain open failed.
  if (!f) return open_failed(Error(zip_strerror(za)));
  return std::make_unique<ZipReaderEntry>(f);
}

ExtractionResult extract(const fs::path& archive_path, const fs::path& project_dir,
                         const std::optional<std::string>& password, const ExtractionLimits& limits) {
  const std::string shown_archive = archive_path.string();
  auto refused = [&](Error e) { return other(std::move(e).context("read uploaded archive " + shown_archive)); };
  // This descriptor, not the path, serves every later read, so the directory walk and libzip both
  // see the file opened here.
  Fd archive_fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (archive_fd.get() < 0) return other(Error::from_errno(errno).context("open uploaded archive " + shown_archive));
  // The central directory's claimed size and entry count are checked from raw bytes before libzip
  // reads the directory.
  Result<CentralDirectoryClaim> claim = inspect_central_directory(archive_fd.get());
  if (!claim) return other(std::move(claim).error());
  if (claim->entries > limits.max_entries) {
    return refused(Error("archive lists " + std::to_string(claim->entries) + " entries, more than " +
                         std::to_string(limits.max_entries)));
  }
  if (claim->directory_bytes > limits.max_central_directory_bytes) {
    return refused(Error("archive directory of " + std::to_string(claim->directory_bytes) + " bytes is too large"));
  }

  // The reader gets a descriptor of its own; ours serves the directory walk
  // and the AES entries.
  Fd reader_fd(::fcntl(archive_fd.get(), F_DUPFD_CLOEXEC, 0));
  if (reader_fd.get() < 0) return other(Error::from_errno(errno).context("open uploaded archive " + shown_archive));
  // The source owns reader_fd from here on.
  Result<zip_source_t*> source = descriptor_source(std::move(reader_fd));
  if (!source) return refused(std::move(source).error());
  zip_source_t* src = *source;
  zip_error_t zerr;
  zip_error_init(&zerr);
  std::unique_ptr<zip_t, ZipClose> za(zip_open_from_source(src, ZIP_RDONLY, &zerr));
  if (!za) {
    // After a failed open the source still belongs to us and must be freed; after a successful one
    // it belongs to za.
    zip_source_free(src);
    Error e(zip_error_strerror(&zerr));
    zip_error_fini(&zerr);
    return refused(std::move(e));
  }
  zip_error_fini(&zerr);

  // The stage is made only once libzip has accepted the archive, so an archive refused above
  // leaves no stage.
  Result<StagedPath> stage = tempdir_in_parent(project_dir, kProjectStagePrefix);
  if (!stage) return other(std::move(stage).error());
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  // Zero entries, or a negative error count, means no files.
  if (count <= 0) return fixed(Kind::kNoFiles, kNoFilesMessage);
  // The limit is checked again against libzip's own count, which can differ from the raw claim.
  if (static_cast<uint64_t>(count) > limits.max_entries) {
    return refused(Error("archive lists " + std::to_string(count) + " entries, more than " +
                         std::to_string(limits.max_entries)));
  }
  // Our own walk supplies the names and the AES entry data, so it must agree with libzip entry by
  // entry.
  Result<std::vector<DirectoryEntry>> directory = read_central_directory(archive_fd.get());
  if (!directory) return refused(std::move(directory).error());
  if (directory->size() != static_cast<uint64_t>(count)) {
    return refused(Error("archive directory lists " + std::to_string(directory->size()) + " entries, the reader " +
                         std::to_string(count)));
  }

  // The stage root itself must not be a link; every entry is then created relative to this
  // descriptor.
  Fd root(::open(stage->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0) return other(Error::from_errno(errno).context("open staged directory " + stage->path().string()));

  std::vector<unsigned char> buf(kCopyBuffer);
  Progress progress;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    const DirectoryEntry& entry = (*directory)[i];
    if (!same_entry(za.get(), i, entry)) {
      return refused(Error("archive directory entry " + std::to_string(i) + " differs from the reader's"));
    }
    // A name that holds NUL keeps it, so the name check refuses it; the
    // reader's decoded C string is taken only when it is the whole name.
    const char* decoded = zip_get_name(za.get(), i, ZIP_FL_ENC_STRICT);
    if (!decoded) return other(Error(zip_strerror(za.get())).context("read archive entry name"));
    const bool has_nul = entry.name.find('\0') != std::string::npos;
    // A name containing NUL is passed on whole so normalize_entry_name rejects it; otherwise
    // libzip's decoded name is used.
    const std::string name = has_nul ? entry.name : std::string(decoded);
    const std::string shown = shown_name(entry.name, decoded);

    OpenedEntry opened = open_entry(za.get(), i, archive_fd.get(), entry, password, shown);
    // The first error ends the whole extraction.
    if (auto* e = std::get_if<ProjectExtractionError>(&opened)) return std::move(*e);
    EntryReader& reader = *std::get<std::unique_ptr<EntryReader>>(opened);
    if (auto failed = extract_archive_entry(za.get(), i, reader, name, root.get(), stage->path(), progress, limits, buf)) {
      return std::move(*failed);
    }
  }
  if (progress.skipped > 0) {
    // One warning per archive, carrying the count.
    PLOG_WARN(kLogTarget, "skipped unsafe archive entries", logging::field("count", progress.skipped));
  }
  // An archive holding only directories or only skipped entries still counts as having no files.
  if (progress.files == 0) return fixed(Kind::kNoFiles, kNoFilesMessage);
  // Each file was synced as it was written; here the directories that name those files are synced.
  if (Status s = file::sync_tree_directories(stage->path()); !s) return other(std::move(s).error());
  // Returning the stage moves its guard to the caller.
  return std::move(*stage);
}

}  // namespace

// Resolves "." and ".." lexically: "a/./b/../c/" gives "a/c", while "a/../../b" gives nothing
// because the second ".." would climb above the root. Empty components from repeated or trailing
// slashes are dropped.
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
    // A ".." with nothing left to pop would leave the root, so the whole name is refused.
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
  // The guard is destroyed only after extract returns, by which point za and its descriptor are
  // closed.
  return extract(archive_guard.path(), project_dir, password, limits);
}

}  // namespace pelmora::admin::storage

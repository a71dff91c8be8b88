/*
 * Creates uniquely named temporary files and directories beside a target and wraps each in a guard
 * that deletes it unless released. Each name is a prefix plus random_part(), and creation relies
 * on O_EXCL or mkdir to refuse a name that already exists. A clash with EEXIST draws a new name,
 * up to kNameAttempts times, while any other errno stops at once. StagedFile pairs an open
 * descriptor with a StagedPath, so the descriptor is closed at most once while the path guard
 * lives on until reset or release.
 */
#include "admin/storage/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "admin/storage/util.h"
#include "common/directory.h"
#include "common/file.h"

namespace pelmora::admin::storage {

namespace fs = std::filesystem;

namespace {

// How often a clashing random name is drawn again.
constexpr int kNameAttempts = 64;

// Returns the target's parent after creating it and its ancestors; when file::parent_of yields
// none, it fails before creating anything.
Result<fs::path> ensure_parent(const fs::path& target) {
  std::optional<fs::path> parent = file::parent_of(target);
  if (!parent) return Error("path has no parent directory");
  if (Status s = file::create_parent_directories(target); !s) return std::move(s).error();
  return *parent;
}

Result<StagedFile> create_file_in(const fs::path& dir, std::string_view prefix) {
  // Stays EEXIST when all 64 names clash; any other errno breaks out and is the one reported.
  int err = EEXIST;
  for (int i = 0; i < kNameAttempts; ++i) {
    fs::path path = dir / (std::string(prefix) + random_part());
    // O_EXCL makes a clash fail with EEXIST instead of opening a file someone else created, and
    // O_CLOEXEC keeps the descriptor out of exec'd children.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return StagedFile(fd, StagedPath(path));
    err = errno;
    if (err != EEXIST) break;
  }
  return Error::from_errno(err).context("create staged temporary file");
}

}  // namespace

StagedPath& StagedPath::operator=(StagedPath&& other) noexcept {
  if (this != &other) {
    // Deletes whatever this guard still owns before taking over the other path.
    reset();
    path_ = std::move(other.path_);
    // Cleared so the moved-from guard's destructor deletes nothing.
    other.path_.clear();
  }
  return *this;
}

void StagedPath::reset() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code overload does not throw; a file or a whole tree is removed, and failures are
  // dropped.
  fs::remove_all(path_, ec);
  path_.clear();
}

fs::path StagedPath::release() {
  fs::path out = std::move(path_);
  path_.clear();
  return out;
}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  // The descriptor is closed before the guard assignment below deletes the old path.
  if (this != &other) {
    (void)close();
    fd_ = other.fd_;
    other.fd_ = -1;
    guard_ = std::move(other.guard_);
  }
  return *this;
}

Status StagedFile::write_all(std::string_view bytes) {
  if (fd_ < 0) return Error("file is closed").context("write " + path().string());
  if (Status s = file::write_all(fd_, bytes); !s) return std::move(s).error().context("write " + path().string());
  return Status::success();
}

Status StagedFile::close() {
  if (fd_ < 0) return Status::success();
  int fd = fd_;
  fd_ = -1;
  // fd_ is cleared first, so a failed close is never retried; EINTR is treated as success.
  if (::close(fd) != 0 && errno != EINTR) return Error::from_errno(errno).context("close " + path().string());
  return Status::success();
}

// Callable only on an rvalue; the returned guard refers to a closed file.
StagedPath StagedFile::into_guard() && {
  (void)close();
  return std::move(guard_);
}

Result<StagedPath> tempdir_in_parent(const fs::path& target, std::string_view prefix) {
  Result<fs::path> parent = ensure_parent(target);
  if (!parent) return std::move(parent).error();
  int err = EEXIST;
  for (int i = 0; i < kNameAttempts; ++i) {
    fs::path path = *parent / (std::string(prefix) + random_part());
    if (::mkdir(path.c_str(), 0777) == 0) return StagedPath(path);
    err = errno;
    if (err != EEXIST) break;
  }
  return Error::from_errno(err).context("create staged temporary directory");
}

Result<StagedFile> tempfile_in_parent(const fs::path& target, std::string_view prefix) {
  Result<fs::path> parent = ensure_parent(target);
  if (!parent) return std::move(parent).error();
  return create_file_in(*parent, prefix);
}

// Unlike tempfile_in_parent it creates no directories, so a missing dir fails with open's ENOENT.
Result<StagedFile> tempfile_in_dir(const fs::path& dir, std::string_view prefix) {
  return create_file_in(dir, prefix);
}

}  // namespace pelmora::admin::storage

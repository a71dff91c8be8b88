// Uniquely named staged files and directories beside a target. A staged
// path is an owning guard: releasing it deletes the file or the whole tree,
// ignoring errors; after a successful rename there is nothing left to delete.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/error.h"

namespace pelmora::admin::storage {

// The prefix of every file written beside a target before it is renamed
// into place.
inline constexpr std::string_view kWritePrefix = ".pelmora-write-";

// Owns a path on disk; deletes it (recursively) on destruction.
class StagedPath {
 public:
  StagedPath() = default;
  explicit StagedPath(std::filesystem::path path) : path_(std::move(path)) {}
  StagedPath(StagedPath&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  StagedPath& operator=(StagedPath&& other) noexcept;
  StagedPath(const StagedPath&) = delete;
  StagedPath& operator=(const StagedPath&) = delete;
  ~StagedPath() { reset(); }

  const std::filesystem::path& path() const { return path_; }
  // Deletes what is at the path now (errors ignored) and forgets it.
  void reset();
  // Forgets the path without deleting anything.
  std::filesystem::path release();

 private:
  std::filesystem::path path_;
};

// A staged file: an open read-write descriptor plus its path guard.
class StagedFile {
 public:
  StagedFile(int fd, StagedPath guard) : fd_(fd), guard_(std::move(guard)) {}
  StagedFile(StagedFile&& other) noexcept : fd_(other.fd_), guard_(std::move(other.guard_)) { other.fd_ = -1; }
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile() { (void)close(); }

  const std::filesystem::path& path() const { return guard_.path(); }
  int fd() const { return fd_; }
  // Writes every byte; errors carry the staged path.
  Status write_all(std::string_view bytes);
  // Closes the descriptor (idempotent); the guard stays.
  Status close();
  // Closes the descriptor and hands over the path guard.
  StagedPath into_guard() &&;

 private:
  int fd_ = -1;
  StagedPath guard_;
};

// Creates target's parent (with ancestors), then a new directory named
// prefix + 6 random letters/digits in it (mode 0777 before the umask).
Result<StagedPath> tempdir_in_parent(const std::filesystem::path& target, std::string_view prefix);

// Same for a new file (mode 0600 before the umask, opened read-write).
Result<StagedFile> tempfile_in_parent(const std::filesystem::path& target, std::string_view prefix);

// A new file named prefix + random part directly inside dir (which must exist).
Result<StagedFile> tempfile_in_dir(const std::filesystem::path& dir, std::string_view prefix);

}  // namespace pelmora::admin::storage

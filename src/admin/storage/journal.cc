/*
 * Keeps one small JSON record per target in a hidden file beside it, named from the target's
 * backup prefix. write_journal checks the names, refuses to overwrite an earlier record, and makes
 * the new one durable through a synced temporary file renamed into place and then a synced
 * directory. remove_journal unlinks the record and syncs the directory, and read_journal parses it
 * back and rejects any name not of our own making. A record is written before a replacement
 * touches its target and removed at the commit or at the end of a rollback.
 */
#include "admin/storage/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "admin/storage/staging.h"
#include "admin/storage/util.h"
#include "common/directory.h"
#include "common/durable.h"
#include "common/file.h"
#include "common/file_info.h"
#include "common/json.h"

namespace pelmora::admin::storage {

namespace fs = std::filesystem;

namespace {

// Byte limit passed to read_all when a journal is read back.
constexpr std::size_t kJournalLimit = 4096;

std::string_view kind_text(Journal::Kind kind) { return kind == Journal::Kind::kFile ? "file" : "directory"; }

// A staged name a journal may hold: one of ours, directly beside the
// target. A file's must be there: whether it is still there tells whether
// it went in.
bool staged_name_ok(const Journal& j) {
  // An empty staged name passes only for a directory journal; a file journal needs one, which also
  // refuses the name activate_file_replacements clears when staged file and target lie in
  // different directories.
  if (j.staged.empty()) return j.kind == Journal::Kind::kDirectory;
  // The prefix and the ban on '/' keep dir / staged inside the target's directory:
  // ".pelmora-write-x1" passes, while "../x" and ".pelmora-a/b" fail.
  return j.staged.starts_with(".pelmora-") && j.staged.find('/') == std::string::npos;
}

Error corrupt(const fs::path& path, std::string why) {
  return Error(std::move(why)).context("read journal " + path.string());
}

}  // namespace

fs::path journal_path(const fs::path& target) {
  std::string prefix = backup_name_prefix(target);  // "." + name + ".backup-"
  // For target "conf/app.json" the prefix ".app.json.backup-" loses its last eight characters,
  // giving ".app.json" and so "conf/.app.json.pelmora-journal".
  std::string name = prefix.substr(0, prefix.size() - std::string_view(".backup-").size()) + ".pelmora-journal";
  std::optional<fs::path> parent = file::parent_of(target);
  return parent ? *parent / name : fs::path(name);
}

Status write_journal(const fs::path& target, const Journal& j) {
  const fs::path path = journal_path(target);
  // Checked before any file is made, so a refused name leaves nothing on disk.
  if (!staged_name_ok(j)) return Error("staged path must lie beside " + target.string()).context("write journal " + path.string());
  // An existing journal belongs to a replacement that never finished; overwriting it would lose
  // what recovery needs to undo that one.
  if (file::present(path)) {
    return Error("an earlier replacement of " + target.string() +
                 " was left unfinished; pelmora-admin finishes it when it starts again")
        .context("write journal " + path.string());
  }
  // Every key is always written, with absent optionals as null, so read_journal can demand all
  // five.
  json::Json doc = {{"kind", kind_text(j.kind)},
                    {"staged", j.staged},
                    {"backup", j.backup ? json::Json(*j.backup) : json::Json(nullptr)},
                    {"new_inode", j.new_inode},
                    {"old_inode", j.old_inode ? json::Json(*j.old_inode) : json::Json(nullptr)}};
  std::string text = json::dump(doc) + "\n";
  // The temporary file sits in the journal's own directory, so the rename below stays within one
  // file system and replaces in one step.
  Result<StagedFile> staged = tempfile_in_dir(path.parent_path().empty() ? fs::path(".") : path.parent_path(), kWritePrefix);
  if (!staged) return std::move(staged).error().context("write journal " + path.string());
  auto fail = [&](Error e) -> Status { return std::move(e).context("write journal " + path.string()); };
  if (Status s = staged->write_all(text); !s) return fail(std::move(s).error());
  // Synced before the rename, so after a crash the journal name never holds partly written bytes.
  if (Status s = file::sync_descriptor(staged->fd(), staged->path()); !s) return fail(std::move(s).error());
  // The guard deletes the temporary file on any early return; after the rename nothing is left
  // under that name, hence the release.
  StagedPath guard = std::move(*staged).into_guard();
  if (std::rename(guard.path().c_str(), path.c_str()) != 0) return fail(Error::from_errno(errno));
  guard.release();
  // The directory sync makes the journal's existence durable before the caller goes on to touch
  // the target.
  if (Status s = file::sync_parent(path); !s) return fail(std::move(s).error());
  return Status::success();
}

Status remove_journal(const fs::path& target) {
  const fs::path path = journal_path(target);
  if (::unlink(path.c_str()) != 0) {
    // A missing journal counts as removed, so removal can be repeated, as drop_journals and a
    // retried rollback do.
    if (errno == ENOENT) return Status::success();
    return Error::from_errno(errno).context("remove journal " + path.string());
  }
  // This sync makes the removal, which is the commit, durable.
  if (Status s = file::sync_parent(path); !s) return std::move(s).error().context("remove journal " + path.string());
  return Status::success();
}

Result<std::optional<Journal>> read_journal(const fs::path& target) {
  const fs::path path = journal_path(target);
  // No journal is the normal case: an empty optional, not an error.
  if (!file::present(path)) return std::optional<Journal>();
  auto text = file::read_all(path.string(), kJournalLimit, {.utf8 = true});
  if (!text) return std::move(text).error().context("read journal " + path.string());
  auto value = json::parse(*text);
  if (!value) return std::move(value).error().context("read journal " + path.string());
  auto opened = json::ObjectReader::open(*value, "journal");
  if (!opened) return std::move(opened).error().context("read journal " + path.string());
  json::ObjectReader& r = *opened;
  auto kind = r.string("kind");
  auto staged = r.string("staged");
  auto backup = r.string("backup");
  auto new_inode = r.unsigned_int("new_inode", UINT64_MAX);
  auto old_inode = r.unsigned_int("old_inode", UINT64_MAX);
  // All five fields are read before any is checked; the first failure in this order is the one
  // reported.
  if (!kind) return std::move(kind).error().context("read journal " + path.string());
  if (!staged) return std::move(staged).error().context("read journal " + path.string());
  if (!backup) return std::move(backup).error().context("read journal " + path.string());
  if (!new_inode) return std::move(new_inode).error().context("read journal " + path.string());
  if (!old_inode) return std::move(old_inode).error().context("read journal " + path.string());
  if (Status s = r.finish(); !s) return std::move(s).error().context("read journal " + path.string());

  Journal j;
  // The reader yields an optional string; null or any text other than these two names is corrupt.
  if (*kind == std::optional<std::string>("file")) {
    j.kind = Journal::Kind::kFile;
  } else if (*kind == std::optional<std::string>("directory")) {
    j.kind = Journal::Kind::kDirectory;
  } else {
    return corrupt(path, "unknown kind");
  }
  // Null is refused here; an empty string still passes and is judged by staged_name_ok below.
  if (!*staged) return corrupt(path, "no staged name");
  j.staged = **staged;
  j.backup = *backup;
  j.new_inode = new_inode->value_or(0);
  j.old_inode = *old_inode;
  // Checked again on reading, since recovery joins these names to the target's directory and
  // removes or renames what they name.
  if (!staged_name_ok(j)) return corrupt(path, "staged name is not one of ours");
  if (j.backup && !is_backup_name(*j.backup, target)) return corrupt(path, "backup name is not one of ours");
  return std::optional<Journal>(std::move(j));
}

}  // namespace pelmora::admin::storage

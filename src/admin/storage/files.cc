#include "admin/storage/files.h"

#include <cstdio>
#include <system_error>

#include <nlohmann/json.hpp>

#include "admin/storage/staging.h"
#include "admin/storage/util.h"

namespace pelmora::admin::storage {

namespace fs = std::filesystem;

namespace {

Status rename_or(const fs::path& from, const fs::path& to, std::string message) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return Error::from_errno(errno).context(std::move(message));
  return {};
}

Status create_parent(const fs::path& target) {
  std::string s = target.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s.empty() || s == "/") return {};
  fs::path parent = fs::path(s).parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return Error::from_errno(ec.value()).context("create parent directory " + parent.string());
  return {};
}

}  // namespace

Status rollback_activations(const std::vector<Activation>& activations) {
  for (auto it = activations.rbegin(); it != activations.rend(); ++it) {
    if (path_present(it->target)) {
      if (Status s = remove_path_if_exists(it->target); !s) return s;
    }
    if (it->backup && path_present(*it->backup)) {
      if (Status s = rename_or(*it->backup, it->target,
                               "restore backup file " + it->backup->string() + " -> " + it->target.string());
          !s) {
        return s;
      }
    }
  }
  return {};
}

Status cleanup_staged_paths(const std::vector<FileReplacement>& replacements) {
  for (const FileReplacement& r : replacements) {
    if (path_present(r.staged)) {
      if (Status s = remove_path_if_exists(r.staged); !s) return s;
    }
  }
  return {};
}

Result<ActivatedFileReplacements> activate_file_replacements(std::vector<FileReplacement> replacements) {
  std::vector<Activation> activations;
  activations.reserve(replacements.size());
  for (const FileReplacement& r : replacements) {
    Status step = create_parent(r.target);
    std::optional<fs::path> backup;
    if (step && path_present(r.target)) {
      backup = backup_path(r.target);
      step = rename_or(r.target, *backup,
                       "move existing file " + r.target.string() + " to backup " + backup->string());
      if (!step) backup.reset();
    }
    if (!step) {
      if (Status undo = rollback_activations(activations); !undo) return std::move(undo).error();
      return std::move(step).error();
    }
    activations.push_back(Activation{r.target, std::move(backup)});
  }
  for (const FileReplacement& r : replacements) {
    Status step = rename_or(r.staged, r.target, "replace staged file " + r.staged.string() + " -> " + r.target.string());
    if (step && r.mode) step = set_mode(r.target, *r.mode);
    if (!step) {
      if (Status undo = rollback_activations(activations); !undo) return std::move(undo).error();
      if (Status clean = cleanup_staged_paths(replacements); !clean) return std::move(clean).error();
      return std::move(step).error();
    }
  }
  return ActivatedFileReplacements(std::move(activations));
}

Status ActivatedFileReplacements::commit() && {
  for (const Activation& a : activations_) {
    if (!a.backup) continue;
    if (Status s = remove_path_if_exists(*a.backup); !s) return s;
  }
  return {};
}

Status ActivatedFileReplacements::rollback() && { return rollback_activations(activations_); }

Result<ActivatedFileReplacements> activate_write_text(const fs::path& target, std::string_view bytes,
                                                      std::optional<uint32_t> mode) {
  Result<StagedFile> staged = tempfile_in_parent(target, ".pelmora-write-");
  if (!staged) return std::move(staged).error();
  if (Status s = staged->write_all(bytes); !s) return std::move(s).error();
  if (Status s = staged->flush(); !s) return std::move(s).error();
  if (Status s = staged->close(); !s) return std::move(s).error();
  // The guard stays armed: after a successful rename it finds nothing.
  StagedPath guard = std::move(*staged).into_guard();
  std::vector<FileReplacement> list;
  list.push_back(FileReplacement{mode, guard.path(), target});
  return activate_file_replacements(std::move(list));
}

std::string pretty_json_text(const nlohmann::json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

Result<ActivatedFileReplacements> activate_write_json(const fs::path& target, const nlohmann::json& value,
                                                      std::optional<uint32_t> mode) {
  return activate_write_text(target, pretty_json_text(value), mode);
}

Status atomic_write_json(const fs::path& target, const nlohmann::json& value, std::optional<uint32_t> mode) {
  Result<ActivatedFileReplacements> activated = activate_write_json(target, value, mode);
  if (!activated) return std::move(activated).error();
  return std::move(*activated).commit();
}

}  // namespace pelmora::admin::storage

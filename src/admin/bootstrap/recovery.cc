/*
 * Performs start-up recovery: it completes replacements that a killed predecessor left unfinished,
 * removes staged leftovers and logs each storage step at warn. Callers run
 * recover_before_settings, then recover_after_settings once the settings are known, then
 * restart_after_recovery. The StartRecovery they share records whether the gateway's configuration
 * file or project directory changed, and that alone decides whether the restart command runs.
 */
#include "admin/bootstrap/recovery.h"

#include <cstdlib>
#include <optional>
#include <vector>

#include "admin/log_target.h"
#include "admin/restart_runner.h"
#include "admin/storage/extract.h"
#include "admin/storage/recovery.h"
#include "admin/storage/staging.h"
#include "common/file_info.h"
#include "common/text.h"
#include "config/load.h"
#include "logging/log.h"

namespace pelmora::admin {

namespace {

using storage::TargetKind;

// These are the staged-name prefixes swept away: beside configuration files only write-staging
// names, and beside the project directory also upload and stage names.
constexpr std::string_view kFilePrefixes[] = {storage::kWritePrefix};
constexpr std::string_view kProjectPrefixes[] = {storage::kProjectUploadPrefix, storage::kProjectStagePrefix,
                                                 storage::kWritePrefix};

std::string shown(const std::filesystem::path& p) { return text::escape_control(p.string()); }

void log_steps(const storage::Recovery& r) {
  for (const storage::RecoveryStep& step : r.steps) {
    if (step.from) {
      PLOG_WARN(kBootstrapTarget, step.what, logging::field("path", shown(step.path)),
                logging::field("from", shown(*step.from)));
    } else {
      PLOG_WARN(kBootstrapTarget, step.what, logging::field("path", shown(step.path)));
    }
  }
}

// One target; whatever it could not finish is logged and left for a look.
void finish(const std::filesystem::path& target, TargetKind kind, bool gateway, StartRecovery& recovery) {
  storage::Recovery r;
  Status st = storage::finish_replacement(target, kind, r);
  log_steps(r);
  // Only targets flagged as the gateway's count, so finishing the admin configuration file never
  // triggers the gateway restart.
  if (gateway && r.target_changed) recovery.gateway_changed = true;
  if (!st) {
    PLOG_ERROR(kBootstrapTarget, "could not finish an unfinished replacement", logging::field("path", shown(target)),
               logging::field("error", text::escape_control(st.error().render())));
  }
}

void clean(const std::filesystem::path& target, std::span<const std::string_view> prefixes) {
  storage::Recovery r;
  Status st = storage::remove_leftovers(target, prefixes, r);
  log_steps(r);
  if (!st) {
    PLOG_ERROR(kBootstrapTarget, "could not remove leftovers", logging::field("path", shown(target)),
               logging::field("error", text::escape_control(st.error().render())));
  }
}

}  // namespace

void recover_before_settings(const std::string& admin_config_file, StartRecovery& recovery) {
  finish(admin_config_file, TargetKind::kFile, false, recovery);
  // The gateway's own search: a candidate missing because of us is put
  // back before the search, so the search finds what it found before.
  std::vector<std::string> candidates;
  // When set, PELMORA_CONFIG_FILE is the only candidate, even if it is empty (it is then skipped
  // below); otherwise config::kConfigCandidates are tried in their order.
  if (const char* env = std::getenv("PELMORA_CONFIG_FILE")) {
    candidates.emplace_back(env);
  } else {
    for (std::string_view c : config::kConfigCandidates) candidates.emplace_back(c);
  }
  for (const std::string& path : candidates) {
    if (path.empty()) continue;
    finish(path, TargetKind::kFile, true, recovery);
    // The search stops at the first candidate present once finished, the one the gateway's search
    // would pick; later candidates are left untouched.
    if (file::present(path)) break;
  }
}

void recover_after_settings(const AdminConfig& cfg, StartRecovery& recovery) {
  // The project directory is finished as a directory, and before any leftover sweep.
  finish(cfg.project_dir, TargetKind::kDirectory, true, recovery);
  // Leftovers only once every journal is settled: targets may share a
  // directory, and a journal names staged files there.
  clean(cfg.project_dir, kProjectPrefixes);
  clean(cfg.config_path, kFilePrefixes);
  clean(cfg.config_file, kFilePrefixes);
}

void restart_after_recovery(const AdminConfig& cfg, const StartRecovery& recovery) {
  if (!recovery.gateway_changed) return;
  // Without a configured command the restart is skipped with a warning, and start-up is not
  // stopped.
  if (!cfg.restart_command) {
    PLOG_WARN(kBootstrapTarget, "no restart command is configured; the gateway may run another version than is on disk");
    return;
  }
  PLOG_WARN(kBootstrapTarget, "restarting the gateway after recovery");
  // Nothing is served yet: the wait may block.
  if (std::optional<AppError> failure = run_restart_command(*cfg.restart_command, kRestartTimeout)) {
    PLOG_ERROR(kBootstrapTarget, "restart after recovery failed",
               logging::field("error", text::escape_control(failure->error.render())));
  }
}

}  // namespace pelmora::admin

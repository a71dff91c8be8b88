// At start, before anything is served, pelmora-admin finishes what a killed
// predecessor left of its replacements (storage/recovery.h) and logs every
// step at warn with its paths. Where that changed what the gateway should
// run, the restart command runs once, so that what runs is what is on disk.
#pragma once

#include <string>

#include "admin/settings.h"

namespace pelmora::admin {

struct StartRecovery {
  // The project directory or the gateway configuration file changed.
  bool gateway_changed = false;
};

// Before the settings are read: the admin configuration file, and the
// gateway configuration file wherever the gateway would look for it.
void recover_before_settings(const std::string& admin_config_file, StartRecovery& recovery);

// After: the project directory, then the leftovers beside all three.
void recover_after_settings(const AdminConfig& cfg, StartRecovery& recovery);

// Runs the restart command once when the recovery changed what the gateway
// should run; its failure is logged and start-up goes on.
void restart_after_recovery(const AdminConfig& cfg, const StartRecovery& recovery);

}  // namespace pelmora::admin

// Text form of a child's wait status, as it appears in error messages:
// "exit status: 3" or "signal: 9 (SIGKILL)".
#pragma once

#include <string>

namespace pelmora::mqtt_broker {

std::string exit_status_text(int wait_status);

}  // namespace pelmora::mqtt_broker

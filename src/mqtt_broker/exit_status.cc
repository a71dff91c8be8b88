/*
 * Turns a waitpid status into text: a normal exit as its code, a signal as its number plus glibc's
 * abbreviation when known.
 */
#include "mqtt_broker/exit_status.h"

#include <string.h>
#include <sys/wait.h>

namespace pelmora::mqtt_broker {

std::string exit_status_text(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit status: " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    int sig = WTERMSIG(wait_status);
    std::string out = "signal: " + std::to_string(sig);
    if (const char* abbrev = sigabbrev_np(sig)) out += std::string(" (SIG") + abbrev + ")";
    return out;
  }
  // Any other status is shown raw.
  return "wait status: " + std::to_string(wait_status);
}

}  // namespace pelmora::mqtt_broker

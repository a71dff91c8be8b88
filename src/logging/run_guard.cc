#include "logging/run_guard.h"

#include <stdexcept>

#include "logging/log.h"

namespace pelmora::logging {

void log_exception(std::string_view target, std::string_view message, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    PLOG_ERROR(target, message, field("error", ex.what()));
  } catch (...) {
    PLOG_ERROR(target, message, field("error", "unknown exception"));
  }
}

}  // namespace pelmora::logging

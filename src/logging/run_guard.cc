/*
 * Turns an exception pointer into text and logs it as an error under the given target. A null
 * pointer logs nothing.
 */
#include "logging/run_guard.h"

#include <stdexcept>

#include "logging/log.h"
#include "logging/task_end.h"

namespace pelmora::logging {

std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

void log_exception(std::string_view target, std::string_view message, std::exception_ptr e) {
  if (e) PLOG_ERROR(target, message, field("error", exception_text(e)));
}

}  // namespace pelmora::logging

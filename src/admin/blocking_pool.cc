#include "admin/blocking_pool.h"

namespace pelmora::admin {

// Rethrows the captured exception to recover its message. A null pointer means the job ended
// normally.
std::string join_failure_text(const std::exception_ptr& failure) {
  if (!failure) return "task completed";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return std::string("task panicked: ") + e.what();
  } catch (...) {
    return "task panicked";
  }
}

}  // namespace pelmora::admin

// Turning Asio error codes into the gateway's Error values, and letting an
// abort (terminal cancellation of the task) end a coroutine as an exception.
#pragma once

#include <boost/system/error_code.hpp>

#include "common/error.h"

namespace pelmora::connectors::tcp {

// "<strerror> (os error N)" for system errors, the code's message otherwise.
Error io_error(const boost::system::error_code& ec);

// Throws when `ec` is operation_aborted, so a cancelled task ends as cancelled.
void rethrow_if_cancelled(const boost::system::error_code& ec);

// Marks a descriptor close-on-exec: the gateway spawns a child process.
void set_cloexec(int fd);

}  // namespace pelmora::connectors::tcp

// Letting an abort (terminal cancellation of the task) end a coroutine as an
// exception rather than as an error value.
#pragma once

#include <boost/system/error_code.hpp>

namespace pelmora::connectors::tcp {

// Throws when `ec` is operation_aborted, so a cancelled task ends as cancelled.
void rethrow_if_cancelled(const boost::system::error_code& ec);

}  // namespace pelmora::connectors::tcp

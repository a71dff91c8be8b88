/*
 * Throws system_error only for operation_aborted, so cancellation unwinds; other codes return
 * normally.
 */
#include "connectors/tcp/io_error.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace pelmora::connectors::tcp {

void rethrow_if_cancelled(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
}

}  // namespace pelmora::connectors::tcp

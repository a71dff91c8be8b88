#include "connectors/tcp/io_error.h"

#include <fcntl.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace pelmora::connectors::tcp {

Error io_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return Error::from_errno(ec.value());
  return Error(ec.message());
}

void rethrow_if_cancelled(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
}

void set_cloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace pelmora::connectors::tcp

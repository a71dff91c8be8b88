// The broker's host as address literals for the client library, which
// would otherwise resolve a name itself and block the loop doing it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/error.h"

namespace pelmora::connectors::mqtt {

// An address literal (one pair of brackets allowed) as it is; a name through
// Asio's resolver. Ends at once when cancelled: a lookup still running then
// finishes unobserved.
boost::asio::awaitable<Result<std::vector<std::string>>> broker_addresses(const std::string& host, uint16_t port);

}  // namespace pelmora::connectors::mqtt

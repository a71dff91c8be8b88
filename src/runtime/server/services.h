// What start-up builds once and keeps until exit: the merged HTTP and
// WebSocket router and the gateway's core; plus the listener address and
// the start-up line.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/error.h"
#include "config/app.h"
#include "core/core.h"
#include "handset/handset_manager.h"
#include "http/router.h"

namespace pelmora::runtime::server {

struct RuntimeServices {
  http::Router router;
  std::shared_ptr<core::Core> core;
};

// The core over the project model (its batching and delta-filter settings
// from `cfg`, its batch windows timed on `executor`) and the HTTP and
// WebSocket routers, merged; layouts are read on `blocking`.
Result<RuntimeServices> build_runtime_services(const boost::asio::any_io_executor& executor,
                                               const boost::asio::thread_pool::executor_type& blocking,
                                               const config::AppConfig& cfg, handset::HandsetManager model);

// host ":" port as an IP literal socket address (IPv6 in brackets).
Result<boost::asio::ip::tcp::endpoint> bind_addr(const config::AppConfig& cfg);

// The start-up line, without its line feed.
std::string startup_message(const config::AppConfig& cfg, const boost::asio::ip::tcp::endpoint& addr,
                            const std::string& assets_dir);

}  // namespace pelmora::runtime::server

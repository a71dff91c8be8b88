// The service start-up that follows "config loaded": it builds and runs the
// gateway's services until a shutdown signal or a failure. Blocking work
// (reading layouts) runs on `blocking`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/error.h"
#include "config/app.h"
#include "runtime/cli.h"

namespace pelmora::runtime {

boost::asio::awaitable<Status> start_services(Args args, config::AppConfig cfg,
                                              boost::asio::thread_pool::executor_type blocking);

}  // namespace pelmora::runtime

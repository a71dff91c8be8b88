#include "http/memory_session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include "http/session_loop.h"

namespace pelmora::http {

std::string exchange_in_memory(std::shared_ptr<const Router> router, ServeOptions options, std::string_view input) {
  boost::asio::io_context ioc;
  boost::beast::test::stream server(ioc);
  boost::beast::test::stream client(ioc);
  server.connect(client);
  server.append(input);
  server.close_remote();
  boost::asio::co_spawn(ioc, detail::run_session_on(std::move(server), std::move(router), options, nullptr),
                        boost::asio::detached);
  ioc.run();
  return std::string(client.str());
}

}  // namespace pelmora::http

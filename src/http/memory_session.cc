/*
 * Runs one server session against an in-memory peer. The whole input is queued before the session
 * starts. The remote side is closed so reads reach end of stream. Whatever the session wrote to
 * the client stream is returned.
 */
#include "http/memory_session.h"

#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include "http/session_loop.h"

namespace pelmora::http {

std::string exchange_in_memory(std::shared_ptr<const Router> router, ServeOptions options, std::string_view input,
                               std::size_t piece) {
  boost::asio::io_context ioc;
  boost::beast::test::stream server(ioc);
  boost::beast::test::stream client(ioc);
  server.connect(client);
  // With piece 0 the test streams keep their default read and write sizes.
  if (piece != 0) {
    server.read_size(piece);
    server.write_size(piece);
  }
  server.append(input);
  server.close_remote();
  // Set by the completion handler, whether the session ended normally or with an exception.
  bool ended = false;
  boost::asio::co_spawn(ioc, detail::run_session_on(std::move(server), std::move(router), options, nullptr),
                        [&ended](std::exception_ptr) { ended = true; });
  ioc.run();
  // run() returns once no work is left. If the session coroutine is still suspended at that point,
  // it waits on something that can never complete.
  if (!ended) throw std::logic_error("in-memory http session stopped without ending");
  return std::string(client.str());
}

}  // namespace pelmora::http

// The Beast serializer side of Body: hands out the in-memory text at once, or
// the file in chunks read with pread (the shared descriptor's offset is never
// moved, so several responses may send one file).
#pragma once

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

#include "http/body.h"

namespace pelmora::http {

class Body::writer {
 public:
  using const_buffers_type = boost::asio::const_buffer;

  template <bool isRequest, class Fields>
  writer(const boost::beast::http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}

  void init(boost::beast::error_code& ec) {
    ec = {};
    if (body_.file) chunk_ = std::make_unique<char[]>(kFileChunkSize);
  }

  boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
    ec = {};
    if (!body_.file) {
      if (done_) return boost::none;
      done_ = true;
      return {{boost::asio::buffer(body_.text), false}};
    }
    const std::uint64_t total = body_.file->size();
    if (offset_ >= total) return boost::none;
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kFileChunkSize, total - offset_));
    ssize_t n;
    do {
      n = ::pread(body_.file->fd(), chunk_.get(), want, static_cast<off_t>(offset_));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      ec = boost::beast::error_code(errno, boost::system::system_category());
      return boost::none;
    }
    if (n == 0) {
      // The file shrank after its size was announced: the promised length
      // cannot be kept, so the connection must fail rather than hang.
      ec = boost::beast::error_code(EIO, boost::system::system_category());
      return boost::none;
    }
    offset_ += static_cast<std::uint64_t>(n);
    return {{boost::asio::const_buffer(chunk_.get(), static_cast<std::size_t>(n)), offset_ < total}};
  }

 private:
  const value_type& body_;
  std::unique_ptr<char[]> chunk_;
  std::uint64_t offset_ = 0;
  bool done_ = false;
};

}  // namespace pelmora::http

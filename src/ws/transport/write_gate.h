// WriteGate: the socket layer under a panel's WebSocket stream, shared by two
// writers. The WebSocket layer writes on its own (the upgrade answer, pongs,
// close frames); the session's write loop writes whole frames of its own, several
// sealed messages in one system call. The gate follows the layer's frames
// byte by byte, so the session writes only between two of them and never after
// the layer's close frame, and the layer's writes wait while one of the
// session's is under way. Everything runs on the gateway's one executor.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "ws/transport/frame.h"

namespace pelmora::ws::transport {

template <class NextLayer>
class WriteGate {
 public:
  using executor_type = typename NextLayer::executor_type;
  using error_code = boost::system::error_code;

  template <class... Args>
  explicit WriteGate(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  NextLayer& next_layer() noexcept { return next_; }
  const NextLayer& next_layer() const noexcept { return next_; }

  // From now on the layer's writes are WebSocket frames (call it once the
  // upgrade answer is out).
  void start_framing() { framing_ = true; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  // The WebSocket layer's writes.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (!framing_) {
            next_.async_write_some(b, std::move(handler));
            return;
          }
          LayerWrite w{{boost::asio::buffer_sequence_begin(b), boost::asio::buffer_sequence_end(b)},
                       Handler(std::move(handler))};
          if (own_busy_) {
            parked_layer_.emplace(std::move(w));
            return;
          }
          start_layer(std::move(w));
        },
        token, buffers);
  }

  // The loop may write at once: nothing of the layer pending or under way.
  bool own_turn() const {
    return framing_ && !layer_busy_ && !own_busy_ && !parked_own_ && tracker_.at_boundary() && usable();
  }

  // Writes what the (non-blocking) socket takes right now, only on
  // own_turn(); a full socket counts as 0 bytes written. Whatever is left
  // must go through async_write_own before anything else is written.
  std::size_t write_now(boost::asio::const_buffer b, error_code& ec) {
    std::size_t n = next_.write_some(b, ec);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
      ec = {};
      n = 0;
    }
    if (ec) broken_ = true;
    return n;
  }

  // Writes all of `b` once it is the loop's turn. One at a time.
  template <class Token>
  auto async_write_own(boost::asio::const_buffer b, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, boost::asio::const_buffer b) {
          OwnWrite w{b, Handler(std::move(handler))};
          if (!usable()) return fail_later(std::move(w.handler));
          if (layer_busy_ || !tracker_.at_boundary()) {
            parked_own_.emplace(std::move(w));
            return;
          }
          start_own(std::move(w));
        },
        token, b);
  }

  // The socket was closed under a waiting write: fail it now.
  void abandon() {
    broken_ = true;
    if (parked_own_) {
      Handler h = std::move(parked_own_->handler);
      parked_own_.reset();
      fail_later(std::move(h));
    }
  }

 private:
  using Handler = boost::asio::any_completion_handler<void(error_code, std::size_t)>;
  struct LayerWrite {
    std::vector<boost::asio::const_buffer> buffers;
    Handler handler;
  };
  struct OwnWrite {
    boost::asio::const_buffer buffer;
    Handler handler;
  };

  bool usable() const { return !broken_ && !tracker_.saw_close(); }

  void fail_later(Handler h) {
    const error_code ec = tracker_.saw_close() ? error_code(boost::beast::websocket::error::closed)
                                               : error_code(boost::asio::error::broken_pipe);
    boost::asio::post(get_executor(), [h = std::move(h), ec]() mutable { std::move(h)(ec, 0); });
  }

  void start_layer(LayerWrite w) {
    layer_busy_ = true;
    std::vector<boost::asio::const_buffer> buffers = w.buffers;
    next_.async_write_some(buffers, [this, w = std::move(w)](error_code ec, std::size_t n) mutable {
      layer_busy_ = false;
      std::size_t left = n;
      for (const auto& b : w.buffers) {
        if (left == 0) break;
        const std::size_t k = std::min(left, b.size());
        tracker_.feed(static_cast<const uint8_t*>(b.data()), k);
        left -= k;
      }
      if (ec) broken_ = true;
      if (parked_own_ && !usable()) {
        abandon();
      } else if (parked_own_ && tracker_.at_boundary()) {
        OwnWrite own = std::move(*parked_own_);
        parked_own_.reset();
        start_own(std::move(own));
      }
      std::move(w.handler)(ec, n);
    });
  }

  void start_own(OwnWrite w) {
    own_busy_ = true;
    boost::asio::async_write(next_, w.buffer, [this, h = std::move(w.handler)](error_code ec, std::size_t n) mutable {
      own_busy_ = false;
      if (ec) broken_ = true;
      if (parked_layer_) {
        LayerWrite layer = std::move(*parked_layer_);
        parked_layer_.reset();
        start_layer(std::move(layer));
      }
      std::move(h)(ec, n);
    });
  }

  NextLayer next_;
  FrameTracker tracker_;
  bool framing_ = false;
  bool layer_busy_ = false;
  bool own_busy_ = false;
  bool broken_ = false;
  std::optional<LayerWrite> parked_layer_;
  std::optional<OwnWrite> parked_own_;
};

// The WebSocket layer's closing handshake ends on the socket itself.
template <class NextLayer>
void teardown(boost::beast::role_type role, WriteGate<NextLayer>& gate, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, gate.next_layer(), ec);
}

template <class NextLayer, class TeardownHandler>
void async_teardown(boost::beast::role_type role, WriteGate<NextLayer>& gate, TeardownHandler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, gate.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace pelmora::ws::transport

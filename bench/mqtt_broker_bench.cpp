// Delivery time of one published message through the embedded broker's
// WebSocket relay and mosquitto back to a subscriber on the same
// connection, by payload size. Needs /usr/sbin/mosquitto.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "mqtt_broker/broker_thread.h"
#include "mqtt_broker/result_slot.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace mb = pelmora::mqtt_broker;

namespace {

const std::string kPassword = "bench-password";

uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

void put_string(std::string& out, const std::string& s) {
  out += static_cast<char>(s.size() >> 8);
  out += static_cast<char>(s.size() & 0xff);
  out += s;
}

std::string packet(uint8_t type, const std::string& body) {
  std::string out(1, static_cast<char>(type));
  size_t n = body.size();
  do {
    uint8_t b = n % 128;
    n /= 128;
    if (n > 0) b |= 0x80;
    out += static_cast<char>(b);
  } while (n > 0);
  return out + body;
}

// A bare MQTT 3.1.1 client over a synchronous Beast WebSocket.
class Client {
 public:
  explicit Client(uint16_t port) : ws_(ioc_) {
    asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
    beast::get_lowest_layer(ws_).connect(ep);
    beast::get_lowest_layer(ws_).socket().set_option(asio::ip::tcp::no_delay(true));
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(beast::http::field::sec_websocket_protocol, "mqtt"); }));
    ws_.handshake("127.0.0.1", "/mqtt");
    ws_.binary(true);
    std::string body;
    put_string(body, "MQTT");
    body += '\x04';
    body += '\xc2';  // user name, password, clean session
    body += std::string("\x00\x3c", 2);
    put_string(body, "bench");
    put_string(body, "manager");
    put_string(body, kPassword);
    send(packet(0x10, body));
    if (read_packet().front() != 0x20) throw std::runtime_error("no CONNACK");
    std::string sub("\x00\x01", 2);
    put_string(sub, "bench/topic");
    sub += '\x00';
    send(packet(0x82, sub));
    if (read_packet().front() != static_cast<char>(0x90)) throw std::runtime_error("no SUBACK");
  }

  void publish(const std::string& payload) {
    std::string body;
    put_string(body, "bench/topic");
    send(packet(0x30, body + payload));
  }

  std::string read_packet() {
    while (true) {
      if (buf_.size() >= 2) {
        size_t remaining = 0, shift = 0, i = 1;
        bool done = false;
        for (; i < buf_.size() && i <= 4; ++i) {
          remaining |= static_cast<size_t>(buf_[i] & 0x7f) << shift;
          shift += 7;
          if ((buf_[i] & 0x80) == 0) {
            done = true;
            break;
          }
        }
        if (done && buf_.size() >= i + 1 + remaining) {
          std::string p = buf_.substr(0, i + 1 + remaining);
          buf_.erase(0, p.size());
          return p;
        }
      }
      char chunk[65536];
      size_t n = ws_.read_some(asio::buffer(chunk));
      buf_.append(chunk, n);
    }
  }

 private:
  void send(const std::string& bytes) { ws_.write(asio::buffer(bytes)); }

  asio::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_;
  std::string buf_;
};

uint16_t g_port = 0;

void BM_PublishDelivered(benchmark::State& state) {
  Client client(g_port);
  std::string payload(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    client.publish(payload);
    auto p = client.read_packet();
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_PublishDelivered)->Arg(4096)->Arg(65536)->Arg(262144)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  mb::BrokerOptions options;
  options.port = g_port = free_port();
  options.password = kPassword;
  auto control = std::make_shared<mb::BrokerControl>();
  auto slot = std::make_shared<mb::ResultSlot>();
  if (auto st = mb::spawn_broker_thread(options, control, slot); !st) {
    std::fprintf(stderr, "%s\n", st.error().render().c_str());
    return 1;
  }
  for (int i = 0; i < 500 && !control->listening(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!control->listening()) {
    std::fprintf(stderr, "broker did not start\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  control->request_stop();
  for (int i = 0; i < 500 && slot->state() == mb::ResultSlot::State::kPending; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}

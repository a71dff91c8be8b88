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
#include <variant>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "mqtt_broker/broker_thread.h"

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

// The broker's next report, waited for on a context of this thread's own.
mb::BrokerReport next_report(mb::BrokerThread& broker) {
  asio::io_context here;
  auto report = broker.reports().async_receive(asio::bind_executor(here, asio::use_future));
  here.run();
  return report.get();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  mb::BrokerOptions options;
  options.port = g_port = free_port();
  options.password = kPassword;
  auto broker = mb::spawn_broker_thread(options);
  if (!broker.ok()) {
    std::fprintf(stderr, "%s\n", broker.error().render().c_str());
    return 1;
  }
  if (!std::holds_alternative<mb::BrokerListening>(next_report(*broker))) {
    std::fprintf(stderr, "broker did not start\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  broker->stop();
  next_report(*broker);  // its end
  return 0;
}

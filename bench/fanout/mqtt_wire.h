// The few MQTT 3.1.1 packets the benchmark's publisher and subscribers use
// (CONNECT, SUBSCRIBE, PUBLISH at QoS 0) and a reader that splits a byte
// stream into packets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fanout::mqtt {

inline void put_length(std::string& out, size_t n) {
  do {
    uint8_t b = n % 128;
    n /= 128;
    if (n) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (n);
}

inline void put_string(std::string& out, std::string_view s) {
  out.push_back(static_cast<char>(s.size() >> 8));
  out.push_back(static_cast<char>(s.size() & 0xff));
  out.append(s);
}

inline std::string packet(uint8_t header, std::string_view body) {
  std::string out(1, static_cast<char>(header));
  put_length(out, body.size());
  out.append(body);
  return out;
}

// Clean session, no keep-alive (the runs are short).
inline std::string connect(std::string_view client_id) {
  std::string body;
  put_string(body, "MQTT");
  body.push_back(4);     // protocol level 3.1.1
  body.push_back(0x02);  // clean session
  body.push_back(0);
  body.push_back(0);  // keep-alive 0
  put_string(body, client_id);
  return packet(0x10, body);
}

inline std::string subscribe(std::string_view topic) {
  std::string body;
  body.push_back(0);
  body.push_back(1);  // packet id 1
  put_string(body, topic);
  body.push_back(0);  // QoS 0
  return packet(0x82, body);
}

inline std::string publish(std::string_view topic, std::string_view payload) {
  std::string body;
  put_string(body, topic);
  body.append(payload);
  return packet(0x30, body);
}

inline constexpr uint8_t kConnack = 2, kPublish = 3, kSuback = 9;

struct Packet {
  uint8_t type = 0;
  std::string_view body;
};

// Splits packets off the front of a stream buffer; `pos` advances past each.
inline std::optional<Packet> next(std::string_view buf, size_t& pos) {
  if (pos >= buf.size()) return std::nullopt;
  size_t len = 0, shift = 0, i = pos + 1;
  for (;; ++i, shift += 7) {
    if (i >= buf.size() || shift > 21) return std::nullopt;
    const uint8_t b = static_cast<uint8_t>(buf[i]);
    len |= static_cast<size_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) break;
  }
  ++i;
  if (buf.size() - i < len) return std::nullopt;
  Packet p{static_cast<uint8_t>(static_cast<uint8_t>(buf[pos]) >> 4), buf.substr(i, len)};
  pos = i + len;
  return p;
}

// The payload of a QoS 0 PUBLISH body (after the topic).
inline std::string_view publish_payload(std::string_view body) {
  if (body.size() < 2) return {};
  const size_t topic = (static_cast<uint8_t>(body[0]) << 8) | static_cast<uint8_t>(body[1]);
  return body.size() < 2 + topic ? std::string_view() : body.substr(2 + topic);
}

}  // namespace fanout::mqtt

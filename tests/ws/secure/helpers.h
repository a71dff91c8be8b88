// Small byte helpers shared by the secure-session tests.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace testutil {

inline std::string from_hex(std::string_view hex) {
  auto nib = [](char c) -> int { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(nib(hex[i]) << 4 | nib(hex[i + 1])));
  return out;
}

inline std::string to_hex(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

template <size_t N>
std::array<uint8_t, N> arr(std::string_view hex) {
  std::array<uint8_t, N> a{};
  const std::string b = from_hex(hex);
  for (size_t i = 0; i < N && i < b.size(); ++i) a[i] = static_cast<uint8_t>(b[i]);
  return a;
}

template <size_t N>
std::string_view view(const std::array<uint8_t, N>& a) {
  return {reinterpret_cast<const char*>(a.data()), N};
}

}  // namespace testutil

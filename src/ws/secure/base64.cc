/*
 * Encodes standard base64 through OpenSSL's EVP_EncodeBlock and decodes with its own lookup table.
 * Decoding requires padded groups of four and refuses any text whose unused trailing bits are set.
 */
#include "ws/secure/base64.h"

#include <array>
#include <cstdint>

#include <openssl/evp.h>

namespace pelmora::ws::secure {
namespace {

constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> make_table() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return t;
}
constexpr std::array<uint8_t, 256> kTable = make_table();

}  // namespace

void base64_append(std::string& out, std::string_view bytes) {
  const size_t start = out.size();
  // Four characters per started group of three bytes; e.g. 5 bytes give 8 characters.
  const size_t encoded = 4 * ((bytes.size() + 2) / 3);
  // EVP_EncodeBlock writes a terminating NUL after the text.
  out.resize(start + encoded + 1);
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + start),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(start + static_cast<size_t>(n));
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_append(out, bytes);
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::string();
  // Padding is read only from the last two characters; e.g. 8 characters ending in "==" decode to
  // 8/4*3-2 = 4 bytes.
  const size_t pad = text.back() != '=' ? 0 : text[text.size() - 2] == '=' ? 2 : 1;
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  std::string out(text.size() / 4 * 3 - pad, '\0');
  auto* dst = reinterpret_cast<uint8_t*>(out.data());
  // Whole groups before the last one: four alphabet characters each. An '='
  // here is outside the alphabet and refused.
  const size_t full = text.size() / 4 - 1;
  for (size_t g = 0; g < full; ++g, in += 4, dst += 3) {
    const uint8_t a = kTable[in[0]], b = kTable[in[1]], c = kTable[in[2]], d = kTable[in[3]];
    // Every table entry starts as kInvalid, whose high bit no real value from 0 to 63 has, so one
    // OR of the four lookups tests them all.
    if ((a | b | c | d) & 0x80) return std::nullopt;
    const uint32_t v = uint32_t{a} << 18 | uint32_t{b} << 12 | uint32_t{c} << 6 | d;
    dst[0] = static_cast<uint8_t>(v >> 16);
    dst[1] = static_cast<uint8_t>(v >> 8);
    dst[2] = static_cast<uint8_t>(v);
  }
  // The last group: 4 - pad characters, then the padding.
  const uint8_t a = kTable[in[0]], b = kTable[in[1]];
  // Padding positions count as zero bits; an '=' earlier in the group maps to kInvalid and fails.
  const uint8_t c = pad == 2 ? 0 : kTable[in[2]];
  const uint8_t d = pad >= 1 ? 0 : kTable[in[3]];
  if ((a | b | c | d) & 0x80) return std::nullopt;
  const uint32_t v = uint32_t{a} << 18 | uint32_t{b} << 12 | uint32_t{c} << 6 | d;
  // Canonical form: the bits below the last whole byte are zero.
  if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0)) return std::nullopt;
  dst[0] = static_cast<uint8_t>(v >> 16);
  if (pad < 2) dst[1] = static_cast<uint8_t>(v >> 8);
  if (pad < 1) dst[2] = static_cast<uint8_t>(v);
  return out;
}

}  // namespace pelmora::ws::secure

/*
 * Wraps OpenSSL AES-256-GCM contexts whose key is set once by make_ctx; each message then
 * reinitialises only the IV before the additional data and text are fed. Sealing appends
 * ciphertext and tag after whatever out already holds, and opening authenticates before any
 * plaintext is returned. The aad and envelope texts are written by hand in a fixed key order, and
 * verify_aad_seq parses an incoming aad back to check its seq.
 */
#include "ws/secure/aead.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "common/json.h"
#include "ws/secure/base64.h"

namespace pelmora::ws::secure {
namespace {

const unsigned char* bytes_of(std::string_view s) {
  // Never hand OpenSSL a null pointer, even for empty input.
  static const unsigned char kEmpty = 0;
  return s.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(s.data());
}

// Sets the cipher and key with no IV yet. Any failure frees the context, clears the OpenSSL error
// queue and returns nullptr, which the sealer and opener report as not ready.
EVP_CIPHER_CTX* make_ctx(const Key& key, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return nullptr;
  const int ok = encrypt ? EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nullptr)
                         : EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nullptr);
  if (ok != 1) {
    EVP_CIPHER_CTX_free(ctx);
    ERR_clear_error();
    return nullptr;
  }
  return ctx;
}

// Message types are short ASCII words; anything else goes through the JSON writer.
bool is_plain_json_string(std::string_view s) {
  for (unsigned char c : s) {
    // Printable ASCII other than quote and backslash can go between quotes unchanged.
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') return false;
  }
  return true;
}

void append_u64(std::string& out, uint64_t v) {
  // The largest uint64 has 20 digits, so 24 chars always fit and to_chars cannot fail here.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
}

std::optional<uint64_t> as_u64(const json::Json& v) {
  // Accepts unsigned or non-negative signed integers; negatives, floats and other types give
  // nothing.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    if (i >= 0) return static_cast<uint64_t>(i);
  }
  return std::nullopt;
}

}  // namespace

GcmSealer::GcmSealer(const Key& key) : ctx_(make_ctx(key, true)) {}
GcmSealer::~GcmSealer() { EVP_CIPHER_CTX_free(ctx_); }
GcmSealer::GcmSealer(GcmSealer&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}
GcmSealer& GcmSealer::operator=(GcmSealer&& other) noexcept {
  if (this != &other) {
    // The old context is freed before taking over the other's, and the source is left null, so it
    // refuses further work.
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

// The size limits keep every length within the int that the OpenSSL calls take.
bool GcmSealer::seal(const Iv& iv, std::string_view aad, std::string_view plaintext, std::string& out) {
  if (ctx_ == nullptr || plaintext.size() > static_cast<size_t>(INT32_MAX) - 64 ||
      aad.size() > static_cast<size_t>(INT32_MAX)) {
    return false;
  }
  // Only the IV changes; the key schedule set at construction stays.
  int len = 0;
  if (EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, iv.data()) != 1 ||
      EVP_EncryptUpdate(ctx_, nullptr, &len, bytes_of(aad), static_cast<int>(aad.size())) != 1) {
    ERR_clear_error();
    return false;
  }
  const size_t start = out.size();
  // GCM output is as long as its input, so room for the plaintext plus the tag suffices. E.g. with
  // 10 bytes already in out and 100 of plaintext, out grows to 126 and the tag lands at offset
  // 110.
  out.resize(start + plaintext.size() + kTagLen);
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + start);
  int written = 0;
  if (EVP_EncryptUpdate(ctx_, dst, &written, bytes_of(plaintext), static_cast<int>(plaintext.size())) != 1) {
    // On failure out shrinks back to start, so the bytes it held before stay intact.
    out.resize(start);
    ERR_clear_error();
    return false;
  }
  int final_len = 0;
  if (EVP_EncryptFinal_ex(ctx_, dst + written, &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen), dst + written + final_len) != 1) {
    out.resize(start);
    ERR_clear_error();
    return false;
  }
  out.resize(start + static_cast<size_t>(written + final_len) + kTagLen);
  return true;
}

GcmOpener::GcmOpener(const Key& key) : ctx_(make_ctx(key, false)) {}
GcmOpener::~GcmOpener() { EVP_CIPHER_CTX_free(ctx_); }
GcmOpener::GcmOpener(GcmOpener&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}
GcmOpener& GcmOpener::operator=(GcmOpener&& other) noexcept {
  if (this != &other) {
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

bool GcmOpener::open(const Iv& iv, std::string_view aad, std::string_view ct_and_tag, std::string& out) {
  out.clear();
  if (ctx_ == nullptr || ct_and_tag.size() < kTagLen || ct_and_tag.size() > static_cast<size_t>(INT32_MAX) ||
      aad.size() > static_cast<size_t>(INT32_MAX)) {
    return false;
  }
  // The last 16 bytes are the tag: a 40-byte input gives 24 bytes of ciphertext.
  const std::string_view ct = ct_and_tag.substr(0, ct_and_tag.size() - kTagLen);
  unsigned char tag[kTagLen];
  std::copy(ct_and_tag.end() - kTagLen, ct_and_tag.end(), reinterpret_cast<char*>(tag));
  int len = 0;
  if (EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, iv.data()) != 1 ||
      EVP_DecryptUpdate(ctx_, nullptr, &len, bytes_of(aad), static_cast<int>(aad.size())) != 1) {
    ERR_clear_error();
    return false;
  }
  out.resize(ct.size() + kTagLen);
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int written = 0;
  int final_len = 0;
  // The tag is set after the ciphertext is fed but before Final, which checks it.
  if (EVP_DecryptUpdate(ctx_, dst, &written, bytes_of(ct), static_cast<int>(ct.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), tag) != 1 ||
      EVP_DecryptFinal_ex(ctx_, dst + written, &final_len) != 1) {
    // Unauthenticated plaintext never leaves this function.
    out.assign(out.size(), '\0');
    out.clear();
    ERR_clear_error();
    return false;
  }
  out.resize(static_cast<size_t>(written + final_len));
  return true;
}

// E.g. seq 7 and type "reply" give {"seq":7,"t":"reply","v":1}.
void append_aad(std::string& out, uint64_t seq, std::string_view message_type) {
  out.reserve(out.size() + 32 + message_type.size());
  out.append("{\"seq\":");
  append_u64(out, seq);
  out.append(",\"t\":");
  if (is_plain_json_string(message_type)) {
    out.push_back('"');
    out.append(message_type);
    out.push_back('"');
  } else {
    out.append(json::dump(json::Json(std::string(message_type))));
  }
  out.append(",\"v\":1}");
}

void append_envelope(std::string& out, std::string_view aad, std::string_view ct_and_tag, const Iv& iv, uint64_t seq) {
  // Reserves about 4/3 of the raw bytes, which base64 needs, plus room for the keys.
  out.reserve(out.size() + 64 + 4 * (aad.size() + ct_and_tag.size() + kIvLen + 9) / 3);
  out.append("{\"aad\":\"");
  base64_append(out, aad);
  out.append("\",\"ct\":\"");
  base64_append(out, ct_and_tag);
  out.append("\",\"iv\":\"");
  base64_append(out, std::string_view(reinterpret_cast<const char*>(iv.data()), iv.size()));
  out.append("\",\"seq\":");
  append_u64(out, seq);
  out.append(",\"v\":1}");
}

Status verify_aad_seq(std::string_view aad, uint64_t envelope_seq) {
  // Parsed with duplicate keys allowed. An array or other non-object passes parsing but then
  // counts as missing seq.
  auto parsed = json::parse(aad, {.reject_duplicate_keys = false});
  if (!parsed) return Error("bad aad json");
  const json::Json& v = parsed.value();
  std::optional<uint64_t> seq;
  if (v.is_object()) {
    if (auto it = v.find("seq"); it != v.end()) seq = as_u64(*it);
  }
  if (!seq) return Error("aad missing seq");
  if (*seq != envelope_seq) return Error("aad seq mismatch");
  return Status::success();
}

}  // namespace pelmora::ws::secure

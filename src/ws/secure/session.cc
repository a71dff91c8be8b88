#include "ws/secure/session.h"

#include <limits>

#include <openssl/crypto.h>

#include "common/json.h"
#include "common/text.h"
#include "ws/secure/base64.h"
#include "ws/secure/random.h"

namespace pelmora::ws::secure {

SecureSession::SecureSession(const Key& s2c_key, const Key& c2s_key, uint64_t tx_seq, uint64_t rx_seq)
    : tx_seq_(tx_seq), rx_seq_(rx_seq), s2c_key_(s2c_key), c2s_key_(c2s_key), sealer_(s2c_key), opener_(c2s_key) {}

SecureSession::~SecureSession() {
  OPENSSL_cleanse(s2c_key_.data(), s2c_key_.size());
  OPENSSL_cleanse(c2s_key_.data(), c2s_key_.size());
}

Result<std::string> SecureSession::seal(std::string_view message_type, std::string_view text) {
  // A counter at its maximum refuses: a wrapped number would repeat.
  if (tx_seq_ == std::numeric_limits<uint64_t>::max()) return Error("sequence exhausted");
  Iv iv{};
  if (!random_bytes(iv.data(), iv.size())) return Error("random source failed");
  const uint64_t n = ++tx_seq_;
  const std::string aad = write_aad(n, message_type);
  if (!sealer_.ready()) return Error("bad key");
  std::string ct;
  ct.reserve(text.size() + kTagLen);
  if (!sealer_.seal(iv, aad, text, ct)) return Error("aead encrypt failed");
  return write_envelope(aad, ct, iv, n);
}

}  // namespace pelmora::ws::secure

namespace pelmora::ws::secure {
namespace {

std::optional<uint64_t> u64_field(const json::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0) return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

std::string_view string_field(const json::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

}  // namespace

std::optional<std::string> SecureSession::open(std::string_view text, bool require_encryption) {
  auto parsed = json::parse(text, {.reject_duplicate_keys = false});
  if (!parsed) {
    if (require_encryption) return std::nullopt;
    return std::string(text);
  }
  const json::Json& env = parsed.value();
  if (!env.is_object() || !env.contains("ct")) {
    if (require_encryption) return std::nullopt;
    return std::string(text);
  }
  // A malformed number counts as 0, which never follows a counter.
  const uint64_t n = u64_field(env, "seq").value_or(0);
  if (rx_seq_ == std::numeric_limits<uint64_t>::max() || n != rx_seq_ + 1) return std::nullopt;

  const std::string_view iv_b64 = string_field(env, "iv");
  const std::string_view aad_b64 = string_field(env, "aad");
  const std::string_view ct_b64 = string_field(env, "ct");
  if (!opener_.ready()) return std::nullopt;
  auto iv_bytes = base64_decode(iv_b64);
  if (!iv_bytes) return std::nullopt;
  auto aad = base64_decode(aad_b64);
  if (!aad) return std::nullopt;
  auto ct = base64_decode(ct_b64);
  if (!ct) return std::nullopt;
  if (iv_bytes->size() != kIvLen) return std::nullopt;
  if (!verify_aad_seq(*aad, n)) return std::nullopt;

  Iv iv{};
  std::copy(iv_bytes->begin(), iv_bytes->end(), reinterpret_cast<char*>(iv.data()));
  std::string plaintext;
  if (!opener_.open(iv, *aad, *ct, plaintext)) return std::nullopt;
  // Authenticated: the number is spent even if the content is then refused.
  rx_seq_ = n;
  if (!text::is_valid_utf8(plaintext)) return std::nullopt;
  return plaintext;
}

}  // namespace pelmora::ws::secure

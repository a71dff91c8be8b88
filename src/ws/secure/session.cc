#include "ws/secure/session.h"

#include <algorithm>
#include <array>
#include <limits>

#include <openssl/crypto.h>

#include "common/json.h"
#include "common/text.h"
#include "ws/secure/base64.h"
#include "ws/secure/random.h"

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

// The fields of an envelope that opening looks at.
struct EnvelopeFields {
  std::string_view aad, ct, iv;
  uint64_t seq = 0;  // 0 when missing or malformed
};

// Fast path for the canonical form that sealing writes (and well-behaved
// panels copy): {"aad":"…","ct":"…","iv":"…","seq":N,"v":N} with Base64
// strings and plain decimal numbers, nothing else. Such a text is valid JSON
// with exactly these values; anything else goes through the full parser.
class CanonicalScanner {
 public:
  explicit CanonicalScanner(std::string_view t) : t_(t) {}

  bool scan(EnvelopeFields& f) {
    uint64_t v = 0;
    return lit("{\"aad\":") && b64(f.aad) && lit(",\"ct\":") && b64(f.ct) && lit(",\"iv\":") && b64(f.iv) &&
           lit(",\"seq\":") && number(f.seq) && lit(",\"v\":") && number(v) && lit("}") && i_ == t_.size();
  }

 private:
  bool lit(std::string_view s) {
    if (t_.substr(i_, s.size()) != s) return false;
    i_ += s.size();
    return true;
  }
  bool b64(std::string_view& out) {
    if (i_ >= t_.size() || t_[i_] != '"') return false;
    const size_t start = ++i_;
    while (i_ < t_.size() && is_b64_char(t_[i_])) ++i_;
    if (i_ >= t_.size() || t_[i_] != '"') return false;
    out = t_.substr(start, i_ - start);
    ++i_;
    return true;
  }
  // A JSON integer without sign, leading zero or overflow.
  bool number(uint64_t& out) {
    const size_t start = i_;
    uint64_t v = 0;
    while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') {
      const uint64_t d = static_cast<uint64_t>(t_[i_] - '0');
      if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return false;
      v = v * 10 + d;
      ++i_;
    }
    const size_t len = i_ - start;
    if (len == 0 || (len > 1 && t_[start] == '0')) return false;
    out = v;
    return true;
  }
  static bool is_b64_char(char c) { return kB64Chars[static_cast<unsigned char>(c)]; }

  static constexpr std::array<bool, 256> kB64Chars = [] {
    std::array<bool, 256> t{};
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    t['+'] = t['/'] = t['='] = true;
    return t;
  }();

  std::string_view t_;
  size_t i_ = 0;
};

}  // namespace

SecureSession::SecureSession(const Key& s2c_key, const Key& c2s_key, uint64_t tx_seq, uint64_t rx_seq)
    : tx_seq_(tx_seq), rx_seq_(rx_seq), s2c_key_(s2c_key), sealer_(s2c_key), opener_(c2s_key) {}

SecureSession::~SecureSession() {
  OPENSSL_cleanse(s2c_key_.data(), s2c_key_.size());
}

const char* SecureSession::number_next(std::string_view message_type, Iv& iv, std::string& aad) {
  // A counter at its maximum refuses: a wrapped number would repeat.
  if (tx_seq_ == std::numeric_limits<uint64_t>::max()) return "sequence exhausted";
  if (!random_public_bytes(iv.data(), iv.size())) return "random source failed";
  aad.clear();
  append_aad(aad, ++tx_seq_, message_type);
  return nullptr;
}

Status SecureSession::seal_into(std::string_view message_type, std::string_view text, std::string& out) {
  Iv iv{};
  if (const char* failed = number_next(message_type, iv, aad_scratch_)) return Error(failed);
  if (!sealer_.ready()) return Error("bad key");
  ct_scratch_.clear();
  if (!sealer_.seal(iv, aad_scratch_, text, ct_scratch_)) return Error("aead encrypt failed");
  append_envelope(out, aad_scratch_, ct_scratch_, iv, tx_seq_);
  return Status::success();
}

Result<SealJob> SecureSession::seal_later(std::string_view message_type) {
  SealJob job(s2c_key_);
  if (const char* failed = number_next(message_type, job.iv_, job.aad_)) return Error(failed);
  job.seq_ = tx_seq_;
  // A moved-from session refuses, as it does to seal itself.
  if (!sealer_.ready() || !job.sealer_.ready()) return Error("bad key");
  return job;
}

Status SealJob::seal_into(std::string_view text, std::string& out) {
  // The ciphertext is as large as the text: a buffer of the job's own, not
  // a scratch buffer kept for the session's life.
  std::string ct;
  if (!sealer_.seal(iv_, aad_, text, ct)) return Error("aead encrypt failed");
  append_envelope(out, aad_, ct, iv_, seq_);
  return Status::success();
}

std::optional<std::string> SecureSession::open(std::string_view text) {
  EnvelopeFields f;
  json::Json parsed_env;  // owns the strings when the full parser ran
  if (!CanonicalScanner(text).scan(f)) {
    auto parsed = json::parse(text, {.reject_duplicate_keys = false});
    if (!parsed) return std::nullopt;
    parsed_env = std::move(parsed.value());
    if (!parsed_env.is_object() || !parsed_env.contains("ct")) return std::nullopt;
    // A malformed number counts as 0, which never follows a counter.
    f.seq = u64_field(parsed_env, "seq").value_or(0);
    f.iv = string_field(parsed_env, "iv");
    f.aad = string_field(parsed_env, "aad");
    f.ct = string_field(parsed_env, "ct");
  }
  const uint64_t n = f.seq;
  if (rx_seq_ == std::numeric_limits<uint64_t>::max() || n != rx_seq_ + 1) return std::nullopt;

  if (!opener_.ready()) return std::nullopt;
  auto iv_bytes = base64_decode(f.iv);
  if (!iv_bytes) return std::nullopt;
  auto aad = base64_decode(f.aad);
  if (!aad) return std::nullopt;
  auto ct = base64_decode(f.ct);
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

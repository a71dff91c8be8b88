/*
 * Opens a WinZip AES entry and streams its plaintext. open_aes_entry reads the salt and the
 * password verifier from the entry's stored bytes, derives the keys with PBKDF2-HMAC-SHA1 and
 * hands the cipher text's range to an AesEntry. Each refill pulls up to 64 KiB of cipher text into
 * one buffer and feeds it to the HMAC first. The buffer is then decrypted in place with AES in
 * counter mode, built from ECB-encrypted counter blocks, and copied or inflated out. At the end of
 * the data the rest of the cipher text goes to the HMAC and the stored 10-byte code is compared;
 * read returns 0 only after that and after the size and, for AE-1, CRC checks pass.
 */
#include "admin/storage/aes_entry.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace pelmora::admin::storage {

namespace {

// Sizes from the WinZip AES layout: a 2-byte password verifier after the salt, a 10-byte truncated
// HMAC after the cipher text, 1000 PBKDF2 rounds and 16-byte AES blocks.
constexpr size_t kVerifierBytes = 2;
constexpr size_t kCodeBytes = 10;
constexpr int kRounds = 1000;
constexpr size_t kBlock = 16;
// A multiple of the block size, so every chunk but the last keeps the
// counter aligned.
constexpr size_t kChunk = 65536;
// Compression methods as numbered in ZIP headers. The entry's AES record carries the real method,
// and open_aes_entry accepts only these two.
constexpr uint16_t kStored = 0;
constexpr uint16_t kDeflated = 8;
constexpr const char* kReadWhat = "read encrypted archive entry";

// Deleters so that the OpenSSL contexts are freed with their owning unique_ptr on every return
// path.
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MacFree {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// Empties OpenSSL's per-thread error queue so its entries do not linger into unrelated later
// calls, and reports only which step failed.
Error crypto_error(const char* what) {
  ERR_clear_error();
  return Error(std::string(what) + " failed");
}

// Picks the cipher by key length: 16 and 24 bytes give AES-128 and AES-192, and anything else
// gives AES-256. open_aes_entry limits the length to 32 bytes in that case. ECB only turns counter
// blocks into keystream, so no IV is set.
const EVP_CIPHER* cipher_for(size_t key_len) {
  switch (key_len) {
    case 16: return EVP_aes_128_ecb();
    case 24: return EVP_aes_192_ecb();
    default: return EVP_aes_256_ecb();
  }
}

// Reads one entry's cipher text range, starting at next_ with left_ bytes, with the stored code
// directly after it at code_at_. init must succeed before read is called.
class AesEntry final : public EntryReader {
 public:
  AesEntry(int fd, const DirectoryEntry& e, uint64_t cipher_at, uint64_t cipher_len)
      : fd_(fd),
        version_(e.aes->version),
        method_(e.aes->method),
        crc_expected_(e.crc),
        size_expected_(e.size),
        next_(cipher_at),
        left_(cipher_len),
        code_at_(cipher_at + cipher_len),
        buf_(kChunk),
        keystream_(kChunk),
        counters_(kChunk) {}

  // z_ is initialised only for deflated entries, so inflateEnd runs only after a successful
  // inflateInit2.
  ~AesEntry() override {
    if (z_open_) inflateEnd(&z_);
  }

  // Keys: the first key_len derived bytes encrypt, the next key_len authenticate.
  Status init(const unsigned char* derived, size_t key_len) {
    cipher_.reset(EVP_CIPHER_CTX_new());
    // Padding is off because the context only ever encrypts whole counter blocks and is never
    // finalised.
    if (!cipher_ || EVP_EncryptInit_ex(cipher_.get(), cipher_for(key_len), nullptr, derived, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(cipher_.get(), 0) != 1) {
      return crypto_error("AES init");
    }
    std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!mac) return crypto_error("HMAC fetch");
    mac_.reset(EVP_MAC_CTX_new(mac.get()));
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA1"), 0),
                           OSSL_PARAM_construct_end()};
    // The HMAC key is the second key_len bytes of the derived material; for example, AES-256 uses
    // bytes 32 to 63.
    if (!mac_ || EVP_MAC_init(mac_.get(), derived + key_len, key_len, params) != 1) return crypto_error("HMAC init");
    if (method_ == kDeflated) {
      // Negative window bits select raw deflate, with no zlib header or trailer, which is how ZIP
      // stores it.
      if (inflateInit2(&z_, -MAX_WBITS) != Z_OK) return Error("inflate init failed");
      z_open_ = true;
    }
    return Status::success();
  }

  Result<size_t> read(std::span<unsigned char> out) override {
    // After the end has been verified, every further read reports 0 again.
    if (done_) return size_t{0};
    // An empty span is refused because returning 0 would read as the verified end.
    if (out.empty()) return Error("no room to read into");
    return method_ == kStored ? read_stored(out) : read_deflated(out);
  }

 private:
  Result<size_t> read_stored(std::span<unsigned char> out) {
    // Stored data is the plaintext itself: decrypt a chunk, hand out as much as fits, and go to
    // finish for the checks once nothing is left.
    if (avail_ == 0 && left_ > 0) {
      if (Status s = refill(true); !s) return std::move(s).error();
    }
    if (avail_ == 0) return finish();
    const size_t n = std::min(out.size(), avail_);
    std::memcpy(out.data(), buf_.data() + pos_, n);
    pos_ += n;
    avail_ -= n;
    return produced(out.data(), n);
  }

  Result<size_t> read_deflated(std::span<unsigned char> out) {
    for (;;) {
      if (stream_end_) return finish();
      // If the cipher text runs out before the deflate stream ends, the data is truncated.
      // data_failure reports tampering instead when the code does not match either.
      if (avail_ == 0) {
        if (left_ == 0) return data_failure(Error("compressed data ends early"));
        if (Status s = refill(true); !s) return std::move(s).error();
      }
      z_.next_in = buf_.data() + pos_;
      z_.avail_in = static_cast<uInt>(avail_);
      z_.next_out = out.data();
      // Capped at kChunk so that the count fits zlib's uInt field.
      z_.avail_out = static_cast<uInt>(std::min<size_t>(out.size(), kChunk));
      const size_t room = z_.avail_out;
      const int rc = inflate(&z_, Z_NO_FLUSH);
      const size_t used = avail_ - z_.avail_in;
      pos_ += used;
      avail_ -= used;
      // Z_BUF_ERROR only means no progress with this input and output, and the loop then refills.
      // Once the stream ends, finish still feeds any leftover cipher text to the HMAC.
      if (rc == Z_STREAM_END) {
        stream_end_ = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return data_failure(Error(std::string("inflate: ") + (z_.msg ? z_.msg : "invalid data")));
      }
      // Bytes inflated by this call. Zero bytes, such as when only block headers were consumed,
      // loops for more input instead of returning 0, which would mean the end.
      const size_t n = room - z_.avail_out;
      if (n > 0) return produced(out.data(), n);
    }
  }

  size_t produced(const unsigned char* p, size_t n) {
    // Running CRC-32 and byte count over the plaintext handed out; finish checks both.
    crc_ = static_cast<uint32_t>(crc32_z(crc_, p, n));
    produced_ += n;
    return n;
  }

  // The next chunk of cipher text into buf_, through the code, decrypted
  // when asked.
  Status refill(bool decrypt) {
    const size_t k = static_cast<size_t>(std::min<uint64_t>(left_, kChunk));
    if (Status s = read_archive_bytes(fd_, buf_.data(), k, next_, kReadWhat); !s) return s;
    // The HMAC sees the cipher text before buf_ is decrypted in place, because the code covers the
    // encrypted bytes.
    if (EVP_MAC_update(mac_.get(), buf_.data(), k) != 1) return crypto_error("HMAC update");
    next_ += k;
    left_ -= k;
    pos_ = 0;
    avail_ = k;
    if (!decrypt) return Status::success();
    // The counter is a 128-bit little-endian number starting at 1.
    const size_t blocks = (k + kBlock - 1) / kBlock;
    std::fill(counters_.begin(), counters_.begin() + static_cast<std::ptrdiff_t>(blocks * kBlock), 0);
    for (size_t b = 0; b < blocks; ++b, ++counter_) {
      for (size_t i = 0; i < 8; ++i) counters_[b * kBlock + i] = static_cast<unsigned char>(counter_ >> (8 * i));
    }
    int len = 0;
    if (EVP_EncryptUpdate(cipher_.get(), keystream_.data(), &len, counters_.data(), static_cast<int>(blocks * kBlock)) !=
        1) {
      return crypto_error("AES");
    }
    // In counter mode, XOR with the keystream decrypts, so buf_ now holds plaintext.
    for (size_t i = 0; i < k; ++i) buf_[i] ^= keystream_[i];
    return Status::success();
  }

  // Feeds what is left of the cipher text to the code and compares it with
  // the stored one.
  Status authenticate() {
    // refill(false) only feeds the HMAC. Bytes still unread in buf_ were already fed, so avail_ is
    // dropped afterwards.
    while (left_ > 0) {
      if (Status s = refill(false); !s) return s;
    }
    avail_ = 0;
    unsigned char stored[kCodeBytes];
    if (Status s = read_archive_bytes(fd_, stored, kCodeBytes, code_at_, kReadWhat); !s) return s;
    unsigned char code[EVP_MAX_MD_SIZE];
    size_t code_len = 0;
    if (EVP_MAC_final(mac_.get(), code, &code_len, sizeof code) != 1) return crypto_error("HMAC final");
    // Only the first 10 bytes of the 20-byte HMAC-SHA1 are stored. CRYPTO_memcmp takes the same
    // time wherever the bytes differ.
    if (code_len < kCodeBytes || CRYPTO_memcmp(code, stored, kCodeBytes) != 0) {
      return Error("authentication code does not match");
    }
    return Status::success();
  }

  Result<size_t> finish() {
    if (Status s = authenticate(); !s) return std::move(s).error();
    // Authenticity is checked first, so a tampered entry is reported as tampered rather than as a
    // size or CRC error.
    if (produced_ != size_expected_) {
      return Error("entry holds " + std::to_string(produced_) + " bytes, its directory record " +
                   std::to_string(size_expected_));
    }
    // AE-2 entries carry no usable CRC, so only version 1 compares it.
    if (version_ == 1 && crc_ != crc_expected_) return Error("CRC error");
    done_ = true;
    return size_t{0};
  }

  // Bad data is reported as tampering when the code does not match either.
  Error data_failure(Error e) {
    if (Status s = authenticate(); !s) return std::move(s).error();
    return e;
  }

  int fd_;
  uint16_t version_;
  uint16_t method_;
  uint32_t crc_expected_;
  uint64_t size_expected_;
  uint64_t next_;  // archive offset of the next cipher text byte
  uint64_t left_;  // cipher text bytes not yet read
  // Archive offset of the stored code, directly after the cipher text.
  uint64_t code_at_;
  // Next counter-block number; it carries on across chunks.
  uint64_t counter_ = 1;
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> cipher_;
  std::unique_ptr<EVP_MAC_CTX, MacFree> mac_;
  z_stream z_{};
  bool z_open_ = false;
  bool stream_end_ = false;
  std::vector<unsigned char> buf_;  // cipher text, decrypted in place
  std::vector<unsigned char> keystream_;
  std::vector<unsigned char> counters_;
  // Read position and unread byte count within buf_.
  size_t pos_ = 0;
  size_t avail_ = 0;
  uint32_t crc_ = 0;
  uint64_t produced_ = 0;
  bool done_ = false;
};

}  // namespace

// Validates the AES record, derives the keys and checks the verifier. Returns a reader over the
// cipher text, or a null reader when the password fails the verifier.
Result<std::unique_ptr<EntryReader>> open_aes_entry(int fd, const DirectoryEntry& entry, std::string_view password) {
  if (!entry.aes) return Error("encrypted entry has no AES record");
  const AesRecord& aes = *entry.aes;
  if (aes.strength < 1 || aes.strength > 3) return Error("unknown AES strength " + std::to_string(aes.strength));
  if (aes.version != 1 && aes.version != 2) return Error("unknown AES version " + std::to_string(aes.version));
  if (aes.method != kStored && aes.method != kDeflated) {
    return Error("compression method " + std::to_string(aes.method) + " is not supported in encrypted entries");
  }
  // Strength 1, 2 and 3 give key_len 16, 24 and 32 and salt_len 8, 12 and 16. For AES-256 the
  // overhead around the cipher text is 16 + 2 + 10 = 28 bytes.
  const size_t key_len = 8 + 8 * static_cast<size_t>(aes.strength);
  const size_t salt_len = key_len / 2;
  const uint64_t overhead = salt_len + kVerifierBytes + kCodeBytes;
  if (entry.compressed_size < overhead) return Error("encrypted entry is too short");
  Result<uint64_t> data = entry_data_offset(fd, entry);
  if (!data) return std::move(data).error();

  // Sized for the longest salt, 16 bytes, plus the verifier.
  unsigned char header[16 + kVerifierBytes];
  if (Status s = read_archive_bytes(fd, header, salt_len + kVerifierBytes, *data, kReadWhat); !s) {
    return std::move(s).error();
  }
  // Holds the encryption key, then the HMAC key, then the 2-byte verifier: 66 bytes for AES-256.
  std::vector<unsigned char> derived(2 * key_len + kVerifierBytes);
  // Wipes the derived keys on every return; by then init has keyed the reader's own contexts from
  // them.
  struct Cleanse {
    std::vector<unsigned char>& v;
    ~Cleanse() { OPENSSL_cleanse(v.data(), v.size()); }
  } cleanse{derived};
  if (PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()), header, static_cast<int>(salt_len),
                             kRounds, static_cast<int>(derived.size()), derived.data()) != 1) {
    return crypto_error("key derivation");
  }
  if (CRYPTO_memcmp(derived.data() + 2 * key_len, header + salt_len, kVerifierBytes) != 0) {
    // A null reader, rather than an error, tells the caller the password is wrong. The verifier
    // has only 2 bytes, so a wrong password can still pass here and then fail at the code check.
    return std::unique_ptr<EntryReader>();
  }
  // The cipher text starts after the salt and verifier and stops before the code. For example,
  // AES-128 with compressed_size 1000 gives 1000 - 20 = 980 bytes.
  auto reader = std::make_unique<AesEntry>(fd, entry, *data + salt_len + kVerifierBytes, entry.compressed_size - overhead);
  if (Status s = reader->init(derived.data(), key_len); !s) return std::move(s).error();
  return std::unique_ptr<EntryReader>(std::move(reader));
}

}  // namespace pelmora::admin::storage

/*
 * Checks a password-protected AES archive entry without decrypting it. The raw entry bytes are
 * read in chunks. The first bytes are a salt and a 2-byte password verifier. A key is derived from
 * the password and that salt. If the verifier does not match, the result is kWrongPassword.
 * Otherwise an HMAC-SHA1 is computed over the bytes that follow and compared with the entry's last
 * 10 bytes.
 */
#include "admin/storage/aes_auth.h"

#include <memory>
#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace pelmora::admin::storage {

namespace {

// These sizes follow the entry layout: a 2-byte verifier and a 10-byte authentication code, which
// is a truncated HMAC.
constexpr size_t kVerifierBytes = 2;
constexpr size_t kCodeBytes = 10;
constexpr int kRounds = 1000;

struct MacFree {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

Error crypto_error(const char* what) {
  // Empties OpenSSL's error queue so that stale errors do not show up in later calls.
  ERR_clear_error();
  return Error(std::string(what) + " failed").context("verify encrypted archive entry");
}

}  // namespace

Result<AesCheck> verify_aes_entry(zip_t* za, zip_uint64_t index, uint16_t encryption_method,
                                  std::string_view password) {
  size_t key_len = 0;
  switch (encryption_method) {
    case ZIP_EM_AES_128: key_len = 16; break;
    case ZIP_EM_AES_192: key_len = 24; break;
    case ZIP_EM_AES_256: key_len = 32; break;
    default: return Error("not an AES entry").context("verify encrypted archive entry");
  }
  // The salt is half the key length. For AES-256, key_len 32 gives a 16-byte salt and an 18-byte
  // header.
  const size_t salt_len = key_len / 2;
  const size_t header_len = salt_len + kVerifierBytes;

  std::unique_ptr<zip_file_t, ZipFileClose> raw(zip_fopen_index(za, index, ZIP_FL_ENCRYPTED));
  if (!raw) return Error(zip_strerror(za)).context("open raw archive entry");

  std::vector<unsigned char> buf(65536);
  std::string header;
  std::string pending;  // holds back the last bytes, which are the code
  std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) return crypto_error("HMAC fetch");
  std::unique_ptr<EVP_MAC_CTX, MacFree> ctx(EVP_MAC_CTX_new(mac.get()));
  if (!ctx) return crypto_error("HMAC context");
  bool keyed = false;
  // The derived bytes are laid out as encryption key, then HMAC key, then verifier. For AES-256
  // that is 32 + 32 + 2 = 66 bytes, with the verifier at 64..65.
  std::vector<unsigned char> derived(2 * key_len + kVerifierBytes);
  auto cleanse = [&] { OPENSSL_cleanse(derived.data(), derived.size()); };

  while (true) {
    zip_int64_t n = zip_fread(raw.get(), buf.data(), buf.size());
    if (n < 0) {
      cleanse();
      return Error(zip_file_strerror(raw.get())).context("read raw archive entry");
    }
    if (n == 0) break;
    std::string_view chunk(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n));
    // The header can span chunk boundaries, so it is collected across reads and only the rest of
    // the chunk goes on.
    if (header.size() < header_len) {
      size_t take = std::min(chunk.size(), header_len - header.size());
      header.append(chunk.substr(0, take));
      chunk.remove_prefix(take);
      if (header.size() == header_len && !keyed) {
        if (PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()),
                                   reinterpret_cast<const unsigned char*>(header.data()), static_cast<int>(salt_len),
                                   kRounds, static_cast<int>(derived.size()), derived.data()) != 1) {
          cleanse();
          return crypto_error("key derivation");
        }
        // CRYPTO_memcmp takes the same time whatever the contents, so the comparison does not
        // reveal where the bytes differ.
        if (CRYPTO_memcmp(derived.data() + 2 * key_len, header.data() + salt_len, kVerifierBytes) != 0) {
          cleanse();
          return AesCheck::kWrongPassword;
        }
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA1"), 0),
            OSSL_PARAM_construct_end()};
        // The HMAC is keyed with the middle key_len bytes of the derived output.
        if (EVP_MAC_init(ctx.get(), derived.data() + key_len, key_len, params) != 1) {
          cleanse();
          return crypto_error("HMAC init");
        }
        keyed = true;
      }
    }
    pending.append(chunk);
    // The code is the last 10 bytes of the entry, so every byte except the newest 10 is fed to the
    // MAC. For example, 25 pending bytes feed 15 and keep 10.
    if (pending.size() > kCodeBytes) {
      size_t feed = pending.size() - kCodeBytes;
      if (EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(pending.data()), feed) != 1) {
        cleanse();
        return crypto_error("HMAC update");
      }
      pending.erase(0, feed);
    }
  }
  // The derived keys are wiped before any remaining result is returned.
  cleanse();
  // An entry shorter than the header plus the code cannot be authentic.
  if (!keyed || pending.size() != kCodeBytes) return AesCheck::kTampered;
  unsigned char code[EVP_MAX_MD_SIZE];
  size_t code_len = 0;
  if (EVP_MAC_final(ctx.get(), code, &code_len, sizeof code) != 1) return crypto_error("HMAC final");
  // Only the first 10 bytes of the 20-byte SHA-1 MAC are compared.
  if (code_len < kCodeBytes || CRYPTO_memcmp(code, pending.data(), kCodeBytes) != 0) return AesCheck::kTampered;
  return AesCheck::kAuthentic;
}

}  // namespace pelmora::admin::storage

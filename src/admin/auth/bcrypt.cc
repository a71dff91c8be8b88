/*
 * Wraps libcrypt's reentrant bcrypt calls. Their 32 KiB work area lives on the heap, and
 * OPENSSL_cleanse wipes it, and the copied secret, after each use.
 */
#include "admin/auth/bcrypt.h"

#include <crypt.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <openssl/crypto.h>

namespace pelmora::admin {

bool looks_like_bcrypt_hash(std::string_view s) {
  return s.size() >= 4 && (s.starts_with("$2a$") || s.starts_with("$2b$") || s.starts_with("$2y$"));
}

Result<std::string> bcrypt_hash(std::string_view secret, int cost) {
  // libcrypt reads the secret as a C string, so an embedded NUL would hash only the prefix. Such a
  // secret is refused instead.
  if (secret.find('\0') != std::string_view::npos) return Error("secret contains a NUL byte");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  errno = 0;
  // A null random buffer makes libcrypt draw the salt from the OS.
  if (!crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting, sizeof setting)) {
    return Error::from_errno(errno ? errno : EINVAL).context("generate bcrypt salt");
  }
  auto data = std::make_unique<crypt_data>();  // 32 KiB: never on a small stack
  std::string phrase(secret);
  const char* out = crypt_rn(phrase.c_str(), setting, data.get(), sizeof(crypt_data));
  OPENSSL_cleanse(phrase.data(), phrase.size());
  // libcrypt reports failure either with a null pointer or with an output that starts with '*'.
  if (!out || out[0] == '*') {
    OPENSSL_cleanse(data.get(), sizeof(crypt_data));
    return Error::from_errno(errno ? errno : EINVAL).context("bcrypt");
  }
  std::string hash(out);
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return hash;
}

bool password_matches(const std::string& hash, const std::string& password) {
  if (!looks_like_bcrypt_hash(hash)) return false;
  // libcrypt stops at NUL; a password holding one must not match its prefix.
  if (password.find('\0') != std::string::npos) return false;
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(password.c_str(), hash.c_str(), data.get(), sizeof(crypt_data));
  // The length check runs before CRYPTO_memcmp, so the constant-time compare never reads past
  // either text. A failure output starting with '*' never matches.
  bool ok = out && out[0] != '*' && std::strlen(out) == hash.size() &&
            CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return ok;
}

}  // namespace pelmora::admin

/*
 * Builds a mosquitto password-file line by hashing the password with PBKDF2-HMAC-SHA512 and
 * base64-encoding salt and hash into user:$7$rounds$salt$hash.
 */
#include "mqtt_broker/password_file.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <vector>

namespace pelmora::mqtt_broker {

namespace {

std::string base64(const unsigned char* data, size_t len) {
  // Four output characters per started group of three bytes: the 12-byte salt gives 16, the
  // 64-byte hash 88 with padding.
  std::string out(4 * ((len + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(len));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

Result<std::string> password_file_line_with_salt(std::string_view user, std::string_view password,
                                                 std::string_view salt) {
  std::array<unsigned char, 64> hash{};
  // Non-null pointers even for empty input.
  static const char kEmpty = 0;
  // An empty view may carry a null data pointer, so a static byte's address is passed instead; the
  // length of 0 keeps it unread.
  const char* pw = password.empty() ? &kEmpty : password.data();
  const auto* salt_bytes = reinterpret_cast<const unsigned char*>(salt.empty() ? &kEmpty : salt.data());
  if (PKCS5_PBKDF2_HMAC(pw, static_cast<int>(password.size()), salt_bytes, static_cast<int>(salt.size()),
                        kPasswordHashIterations, EVP_sha512(), static_cast<int>(hash.size()), hash.data()) != 1) {
    return Error("compute broker password hash");
  }
  std::string line(user);
  line += ":$7$";
  line += std::to_string(kPasswordHashIterations);
  line += '$';
  line += base64(reinterpret_cast<const unsigned char*>(salt.data()), salt.size());
  line += '$';
  line += base64(hash.data(), hash.size());
  // Wipes the raw hash from the stack before returning.
  OPENSSL_cleanse(hash.data(), hash.size());
  return line;
}

Result<std::string> password_file_line(std::string_view user, std::string_view password) {
  std::array<unsigned char, 12> salt{};
  // A RAND_bytes failure is returned as an error, so no line is built without a random salt.
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return Error("generate broker password salt");
  return password_file_line_with_salt(user, password,
                                      std::string_view(reinterpret_cast<const char*>(salt.data()), salt.size()));
}

}  // namespace pelmora::mqtt_broker

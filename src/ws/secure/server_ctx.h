// SecureServerCtx: the gateway's identity for the panel secure session (the
// identity document sent in every server hello and the Ed25519 device key
// that signs it), built once at start and then shared read-only by every
// connection.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

struct evp_pkey_st;

namespace pelmora::ws::secure {

inline constexpr size_t kSignatureLen = 64;
using Signature = std::array<uint8_t, kSignatureLen>;

// The identity document's field whose string value identifies the device.
inline constexpr std::string_view kIdentifierField = "device_id";

class SecureServerCtx {
 public:
  // Reads both files. On any failure (unreadable, not JSON, not an
  // unencrypted PKCS#8 PEM Ed25519 key) one error naming both paths, the
  // identity document first.
  static Result<std::shared_ptr<const SecureServerCtx>> load(const std::string& identity_document_path,
                                                             const std::string& device_key_path);

  // From a parsed document and PEM text. An encrypted key is refused, never
  // prompted for; a key of another type is refused.
  static Result<std::shared_ptr<const SecureServerCtx>> create(json::Json identity_document,
                                                               std::string_view device_key_pem);

  ~SecureServerCtx();
  SecureServerCtx(const SecureServerCtx&) = delete;
  SecureServerCtx& operator=(const SecureServerCtx&) = delete;

  const json::Json& identity_document() const { return identity_document_; }
  // The document's "device_id" when it is an object holding a string there,
  // else the empty string.
  const std::string& identifier() const { return identifier_; }

  // Ed25519 (not prehashed) over the message; false only on a library failure.
  bool sign(std::string_view message, Signature& out) const;

 private:
  SecureServerCtx(json::Json doc, evp_pkey_st* key);

  json::Json identity_document_;
  std::string identifier_;
  evp_pkey_st* signing_key_ = nullptr;
};

}  // namespace pelmora::ws::secure

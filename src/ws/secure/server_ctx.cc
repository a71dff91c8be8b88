/*
 * Builds the shared signing identity. load reads the identity document and the PEM key file,
 * create parses the key and accepts only Ed25519, and the private constructor takes the identifier
 * from the document. sign then makes one-shot Ed25519 signatures with the held key, which the
 * destructor frees.
 */
#include "ws/secure/server_ctx.h"

#include <utility>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "common/file.h"

namespace pelmora::ws::secure {
namespace {

// An encrypted key file must fail to load, never prompt on a terminal.
int refuse_password(char*, int, int, void*) { return -1; }

// Wipes the text on every path out of the loader (it holds the private key).
struct WipedText {
  std::string text;
  ~WipedText() {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  }
};

}  // namespace

SecureServerCtx::SecureServerCtx(json::Json doc, evp_pkey_st* key)
    : identity_document_(std::move(doc)), signing_key_(key) {
  if (identity_document_.is_object()) {
    auto it = identity_document_.find(kIdentifierField);
    if (it != identity_document_.end() && it->is_string()) identifier_ = it->get<std::string>();
  }
}

SecureServerCtx::~SecureServerCtx() { EVP_PKEY_free(signing_key_); }

Result<std::shared_ptr<const SecureServerCtx>> SecureServerCtx::create(json::Json identity_document,
                                                                       std::string_view device_key_pem) {
  BIO* bio = BIO_new_mem_buf(device_key_pem.data(), static_cast<int>(device_key_pem.size()));
  if (bio == nullptr) {
    ERR_clear_error();
    return Error("cannot read the device key");
  }
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, refuse_password, nullptr);
  BIO_free(bio);
  // The queue is cleared on success too, so a parse attempt leaves no queued errors behind.
  ERR_clear_error();
  if (key == nullptr) return Error("device key is not an unencrypted PEM private key");
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(key);
    return Error("device key is not an Ed25519 key");
  }
  // Plain new is used because the constructor is private, which std::make_shared could not reach.
  return std::shared_ptr<const SecureServerCtx>(new SecureServerCtx(std::move(identity_document), key));
}

Result<std::shared_ptr<const SecureServerCtx>> SecureServerCtx::load(const std::string& identity_document_path,
                                                                     const std::string& device_key_path) {
  const std::string message = "the required secure WebSocket session cannot load the identity document (" +
                              identity_document_path + ") or the device key (" + device_key_path + ")";
  auto fail = [&] { return Error(message); };
  // A refused read says which file and why; parse and key errors stay
  // unexplained, as their causes could quote the key.
  auto refused = [&](Error cause, const std::string& path) {
    // Adds the path that was read, then the overall message, as context to the read error.
    return std::move(cause).context("read " + path).context(message);
  };
  auto doc_text = file::read_all(identity_document_path, file::kSecretLimit);
  if (!doc_text) return refused(std::move(doc_text).error(), identity_document_path);
  auto doc = json::parse(doc_text.value(), {.reject_duplicate_keys = false});
  if (!doc) return fail();
  WipedText pem;
  {
    auto key_text = file::read_all(device_key_path, file::kSecretLimit, {.secret = true});
    if (!key_text) return refused(std::move(key_text).error(), device_key_path);
    pem.text = std::move(key_text.value());
  }
  auto ctx = create(std::move(doc.value()), pem.text);
  if (!ctx) return fail();
  return ctx;
}

bool SecureServerCtx::sign(std::string_view message, Signature& out) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (md == nullptr) return false;
  size_t len = out.size();
  // An empty string_view may have a null data pointer, so an empty message points at a dummy byte
  // instead.
  static const unsigned char kEmpty = 0;
  const auto* data = message.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(message.data());
  // Ed25519 takes no digest and is signed in one shot, hence the null digest and a single
  // EVP_DigestSign call instead of update calls.
  const bool ok = EVP_DigestSignInit(md, nullptr, nullptr, nullptr, signing_key_) == 1 &&
                  EVP_DigestSign(md, out.data(), &len, data, message.size()) == 1 && len == out.size();
  EVP_MD_CTX_free(md);
  if (!ok) ERR_clear_error();
  return ok;
}

}  // namespace pelmora::ws::secure

#include "ws/secure/server_ctx.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace pelmora::ws::secure {
namespace {

// An encrypted key file must fail to load, never prompt on a terminal.
int refuse_password(char*, int, int, void*) { return -1; }

Result<std::string> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::from_errno(errno);
  std::string out;
  // Reserve once so no stale copy of a key is left behind by regrowth.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size) + 1);
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      OPENSSL_cleanse(buf, sizeof buf);
      return Error::from_errno(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  OPENSSL_cleanse(buf, sizeof buf);
  ::close(fd);
  return out;
}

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
  size_t len = public_key_.size();
  if (EVP_PKEY_get_raw_public_key(signing_key_, public_key_.data(), &len) != 1) ERR_clear_error();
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
  ERR_clear_error();
  if (key == nullptr) return Error("device key is not an unencrypted PEM private key");
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(key);
    return Error("device key is not an Ed25519 key");
  }
  return std::shared_ptr<const SecureServerCtx>(new SecureServerCtx(std::move(identity_document), key));
}

Result<std::shared_ptr<const SecureServerCtx>> SecureServerCtx::load(const std::string& identity_document_path,
                                                                     const std::string& device_key_path) {
  auto fail = [&] {
    return Error("the required secure WebSocket session cannot load the identity document (" +
                 identity_document_path + ") or the device key (" + device_key_path + ")");
  };
  auto doc_text = read_file(identity_document_path);
  if (!doc_text) return fail();
  auto doc = json::parse(doc_text.value(), {.reject_duplicate_keys = false});
  if (!doc) return fail();
  WipedText pem;
  {
    auto key_text = read_file(device_key_path);
    if (!key_text) return fail();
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
  static const unsigned char kEmpty = 0;
  const auto* data = message.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(message.data());
  const bool ok = EVP_DigestSignInit(md, nullptr, nullptr, nullptr, signing_key_) == 1 &&
                  EVP_DigestSign(md, out.data(), &len, data, message.size()) == 1 && len == out.size();
  EVP_MD_CTX_free(md);
  if (!ok) ERR_clear_error();
  return ok;
}

}  // namespace pelmora::ws::secure

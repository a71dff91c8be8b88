/*
 * Makes the run's TLS material and the client side of TLS with OpenSSL. write_self_signed
 * generates a P-256 key and builds a v3 certificate valid for one day, with subject and issuer
 * both CN=kTlsHost and an IP subjectAltName. It signs the certificate with SHA-256 and writes the
 * key and certificate as PEM. subscriber_context builds a client context that verifies against
 * that file, checks the host name and turns off session caching and tickets, and probe_tls makes
 * one blocking handshake with it and reports version, cipher and group. OpenSSL objects sit in
 * unique_ptrs with their matching free functions, so every early return releases them.
 */
#include "fanout/tls.h"

#include <fcntl.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>

namespace fanout {

namespace {

namespace ssl = boost::asio::ssl;

template <class T, void (*Free)(T*)>
struct OpenSslFree {
  // The free function is a template argument, so each pointer type carries its deleter at no extra
  // size.
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, OpenSslFree<X509, X509_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, OpenSslFree<X509_EXTENSION, X509_EXTENSION_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSslFree<BIO, BIO_free_all>>;

std::string openssl_error(const std::string& what) {
  char text[256] = "";
  // Takes the earliest queued OpenSSL error, then clears the rest so a later message does not
  // report a stale cause.
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  ERR_clear_error();
  return what + ": " + text;
}

// A file for writing, readable by its owner alone.
BioPtr private_file(const std::string& path) {
  // Mode 0600 only applies when the file is created; O_TRUNC empties a key file that already
  // exists.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // BIO_CLOSE makes the BIO own the descriptor, so freeing the BIO also closes it; a failed open
  // yields a null pointer for the caller to check.
  return BioPtr(fd < 0 ? nullptr : BIO_new_fd(fd, BIO_CLOSE));
}

// A v3 extension of `cert` (issued by itself) from its config text.
bool add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Passing cert as both issuer and subject lets the extension code resolve references for a
  // self-signed certificate.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

}  // namespace

bool write_self_signed(const std::string& key_path, const std::string& cert_path, std::string& error) {
  // EVP_EC_gen returns null on failure, and the check below catches that along with a failed
  // X509_new.
  KeyPtr key(EVP_EC_gen("P-256"));
  CertPtr cert(X509_new());
  if (!key || !cert) {
    error = openssl_error("key generation");
    return false;
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  const std::string san = std::string("IP:") + kTlsHost;
  // The && chain stops at the first failing step; notBefore starts 60 seconds back to allow small
  // clock skew, and notAfter is 24 hours ahead.
  const bool made =
      X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
      ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1 &&
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60) != nullptr &&
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600) != nullptr &&
      X509_set_pubkey(cert.get(), key.get()) == 1 &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(kTlsHost), -1, -1,
                                 0) == 1 &&
      X509_set_issuer_name(cert.get(), name) == 1 && add_extension(cert.get(), NID_subject_alt_name, san.c_str()) &&
      add_extension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") &&
      add_extension(cert.get(), NID_ext_key_usage, "serverAuth") &&
      X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  if (!made) {
    error = openssl_error("certificate");
    return false;
  }
  BioPtr key_out = private_file(key_path);
  // The private key is written unencrypted, with no cipher or passphrase.
  if (!key_out || PEM_write_bio_PrivateKey(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    error = openssl_error("writing " + key_path);
    return false;
  }
  // The certificate goes through an ordinary file open, since it holds no secret.
  BioPtr cert_out(BIO_new_file(cert_path.c_str(), "w"));
  if (!cert_out || PEM_write_bio_X509(cert_out.get(), cert.get()) != 1) {
    error = openssl_error("writing " + cert_path);
    return false;
  }
  return true;
}

std::shared_ptr<ssl::context> subscriber_context(const std::string& cert_path, std::string& error) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->load_verify_file(cert_path, ec);
  // One error_code carries through all three steps; each step runs only while the earlier ones
  // succeeded.
  if (!ec) ctx->set_verify_mode(ssl::verify_peer, ec);
  // host_name_verification compares the peer certificate against kTlsHost during every handshake
  // made with this context.
  if (!ec) ctx->set_verify_callback(ssl::host_name_verification(kTlsHost), ec);
  if (ec) {
    error = "the run's certificate: " + ec.message();
    return nullptr;
  }
  // Nothing a later handshake could resume from.
  SSL_CTX_set_session_cache_mode(ctx->native_handle(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx->native_handle(), SSL_OP_NO_TICKET);
  return ctx;
}

std::string probe_tls(uint16_t port, ssl::context& ctx, std::string& error) {
  boost::asio::io_context io;
  ssl::stream<boost::asio::ip::tcp::socket> stream(io, ctx);
  boost::system::error_code ec;
  // Connect and handshake are blocking calls on a private io_context, so the probe finishes before
  // it returns.
  stream.lowest_layer().connect({boost::asio::ip::address_v4::loopback(), port}, ec);
  if (!ec) stream.handshake(ssl::stream_base::client, ec);
  if (ec) {
    error = "TLS handshake with the TLS WebSocket listener: " + ec.message();
    return {};
  }
  SSL* s = stream.native_handle();
  // SSL_group_to_name may return null, in which case "?" stands in the result.
  const char* group = SSL_group_to_name(s, SSL_get_negotiated_group(s));
  std::string out = std::string(SSL_get_version(s)) + " " + SSL_get_cipher_name(s) + " " + (group ? group : "?");
  // Close errors are ignored; the negotiated parameters are already known.
  stream.lowest_layer().close(ec);
  return out;
}

}  // namespace fanout

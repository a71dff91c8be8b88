// The TLS of the benchmark's TLS WebSocket peer: a certificate made for the
// run (a fresh P-256 key, self-signed for 127.0.0.1, written only into the
// run's temporary directory), and the one client context its subscribers
// share. That context trusts the run's certificate alone, checks that it
// names 127.0.0.1 and keeps no session and no ticket, so every subscriber
// pays a full handshake of its own, as every secure panel does.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>

namespace fanout {

// The address the certificate is made for and the clients check.
inline constexpr const char* kTlsHost = "127.0.0.1";

// Writes a fresh key (PEM, PKCS#8) and its self-signed certificate (PEM).
bool write_self_signed(const std::string& key_path, const std::string& cert_path, std::string& error);

// Null (with `error` set) when `cert_path` cannot be loaded.
std::shared_ptr<boost::asio::ssl::context> subscriber_context(const std::string& cert_path, std::string& error);

// What a fresh client of `ctx` negotiates with the TLS listener on `port`
// ("TLSv1.3 TLS_AES_256_GCM_SHA384 X25519"); empty (with `error` set) when
// the handshake or the certificate check fails.
std::string probe_tls(uint16_t port, boost::asio::ssl::context& ctx, std::string& error);

}  // namespace fanout

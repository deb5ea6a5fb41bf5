/*
 * Builds a TLS server context from the certificate chain and key files and keeps it behind a
 * mutex. Reload swaps in a new context only after it loaded completely, so a failing reload leaves
 * the current one in use. Connections holding a pointer from Current keep their context after a
 * swap.
 */
#include "admin/TlsCertificate.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <stdexcept>

namespace telvaro {
namespace {

/// The reason OpenSSL gives for what just failed, else the error code's text.
std::string Reason(const boost::system::error_code& ec) {
  // Only the last queued OpenSSL error is reported; the queue is then cleared so it does not carry
  // into later messages.
  const unsigned long e = ::ERR_peek_last_error();
  ::ERR_clear_error();
  if (e != 0) {
    char text[256];
    ::ERR_error_string_n(e, text, sizeof text);
    return text;
  }
  return ec.message();
}

}  // namespace

TlsCertificate::TlsCertificate(std::string certFile, std::string keyFile)
    : certFile_(std::move(certFile)), keyFile_(std::move(keyFile)), current_(Load()) {}

std::shared_ptr<net::ssl::context> TlsCertificate::Load() const {
  auto ctx = std::make_shared<net::ssl::context>(net::ssl::context::tls_server);
  // TLS 1.2 and later only; no renegotiation, no compression.
  ctx->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                   net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 | net::ssl::context::no_tlsv1_1 |
                   net::ssl::context::no_compression | net::ssl::context::single_dh_use);
  ::SSL_CTX_set_options(ctx->native_handle(), SSL_OP_NO_RENEGOTIATION);
  ::ERR_clear_error();
  boost::system::error_code ec;
  ctx->use_certificate_chain_file(certFile_, ec);
  if (ec) throw std::runtime_error("Could not read the HTTPS certificate " + certFile_ + ": " + Reason(ec));
  ctx->use_private_key_file(keyFile_, net::ssl::context::pem, ec);
  if (ec) throw std::runtime_error("Could not read the HTTPS key " + keyFile_ + ": " + Reason(ec));
  if (::SSL_CTX_check_private_key(ctx->native_handle()) != 1)
    throw std::runtime_error("The HTTPS key " + keyFile_ + " does not belong to the certificate " + certFile_ + ": " +
                             Reason({}));
  return ctx;
}

std::shared_ptr<net::ssl::context> TlsCertificate::Current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

void TlsCertificate::Reload() {
  // Loaded outside the lock, so Current is not held up while the files are read.
  std::shared_ptr<net::ssl::context> fresh = Load();
  std::lock_guard lock(mutex_);
  current_ = std::move(fresh);
}

}  // namespace telvaro

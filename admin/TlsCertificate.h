#pragma once
// The endpoint's certificate and private key, read from PEM files into an OpenSSL
// context; read again on request (SIGHUP), for the connections that come after.

#include <memory>
#include <mutex>
#include <string>

#include "admin/Beast.h"

namespace telvaro {

class TlsCertificate {
 public:
  /// Reads both files; throws std::runtime_error naming the file and the reason.
  TlsCertificate(std::string certFile, std::string keyFile);

  /// The context new connections use. Any thread.
  std::shared_ptr<net::ssl::context> Current() const;
  /// Reads the files again; on failure throws as the constructor does and keeps the
  /// context in use. Any thread.
  void Reload();

  const std::string& CertFile() const noexcept { return certFile_; }

 private:
  std::shared_ptr<net::ssl::context> Load() const;

  const std::string certFile_, keyFile_;
  mutable std::mutex mutex_;
  std::shared_ptr<net::ssl::context> current_;
};

}  // namespace telvaro

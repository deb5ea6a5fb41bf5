#pragma once
// A self-signed certificate for tests of HTTPS, made by the openssl command.

#include <cstdlib>
#include <string>

namespace telvaro::test {

/// Writes a certificate for localhost and 127.0.0.1 to `cert` and its key to `key`;
/// false when the openssl command could not make them.
inline bool MakeCertificate(const std::string& cert, const std::string& key) {
  const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                          "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
                          key + "' -out '" + cert + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace telvaro::test

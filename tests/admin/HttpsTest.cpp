// The endpoint with a certificate: HTTPS only (a plain request gets a short 400), the
// certificate read again for new connections, and files that cannot be used.

#include <fstream>

#include "tests/admin/AdminFixture.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestCertificate.h"

namespace telvaro::test {
namespace {

/// The status of GET /healthz over TLS, trusting only `ca`; -1 without an answer.
int GetOverTls(std::uint16_t port, const std::string& ca) {
  // A new client is built on every call, so each call makes a fresh TLS handshake and sees
  // whatever certificate the server holds at that moment. Because only `ca` is trusted and
  // verification is on, a server that presents any other certificate fails the handshake, and the
  // call returns -1.
  httplib::SSLClient client("127.0.0.1", port);
  client.set_ca_cert_path(ca);
  client.enable_server_certificate_verification(true);
  client.set_read_timeout(5, 0);
  const auto r = client.Get("/healthz");
  return r ? r->status : -1;
}

class HttpsTest : public ::testing::Test, protected AdminParts {
 protected:
  // Each test starts from a newly made certificate and key, written into the temporary directory.
  // The ASSERT stops the test when they cannot be made.
  void SetUp() override { ASSERT_TRUE(MakeCertificate(cert, key)); }

  // `dir` must stay declared before `cert` and `key`, because members are initialised in
  // declaration order and both paths read `dir.path()`.
  TempDir dir{"telvaro-https"};
  const std::string cert = dir.path() + "/cert.pem";
  const std::string key = dir.path() + "/key.pem";
};

TEST_F(HttpsTest, OnlyHttpsIsSpokenAndAPlainRequestIsToldSo) {
  const auto server = Start({.certFile = cert, .keyFile = key});
  EXPECT_TRUE(server->Https());
  // The server's own certificate file is passed as the only trusted certificate, so a 200 shows
  // that the server presents exactly that certificate.
  EXPECT_EQ(GetOverTls(server->Port(), cert), 200);

  // This client speaks plain HTTP to the TLS port. The server must notice that the bytes are not a
  // TLS handshake and answer with a readable 400, then close the connection.
  httplib::Client plain("127.0.0.1", server->Port());
  plain.set_read_timeout(5, 0);
  const auto r = plain.Get("/terminals");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_NE(r->body.find("HTTPS only"), std::string::npos) << r->body;
  EXPECT_EQ(r->get_header_value("Connection"), "close");
}

TEST_F(HttpsTest, CertificateIsReadAgainForNewConnectionsAndABadOneIsRefused) {
  const auto server = Start({.certFile = cert, .keyFile = key});
  const std::string oldCert = dir.path() + "/old.pem";
  std::filesystem::copy_file(cert, oldCert);
  // The running server keeps the old pair in memory. Trusting only the new file therefore fails
  // until `ReloadCertificate` reads the files again.
  ASSERT_TRUE(MakeCertificate(cert, key));  // a new pair in the same files
  EXPECT_EQ(GetOverTls(server->Port(), cert), -1) << "still the old one until read again";
  server->ReloadCertificate();
  EXPECT_EQ(GetOverTls(server->Port(), cert), 200);
  // Trusting only the copy of the old certificate now fails, so the old certificate is no longer
  // presented on new connections.
  EXPECT_EQ(GetOverTls(server->Port(), oldCert), -1);

  // A broken file at a reload keeps the certificate in use.
  const std::string good = dir.path() + "/good.pem";
  std::filesystem::copy_file(cert, good);
  // The PEM framing is kept but the body is not valid, so reading fails at decoding rather than at
  // finding the block.
  std::ofstream(cert) << "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  try {
    server->ReloadCertificate();
    ADD_FAILURE() << "a broken certificate was taken";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Could not read the HTTPS certificate " + cert + ": ")) << e.what();
  }
  // `good` still holds the certificate loaded before the broken write. A 200 against it shows that
  // the failed reload left the certificate in use untouched.
  EXPECT_EQ(GetOverTls(server->Port(), good), 200);
}

TEST_F(HttpsTest, FilesThatCannotBeUsedStopTheStartWithTheirReason) {
  const std::string otherCert = dir.path() + "/other.pem", otherKey = dir.path() + "/other-key.pem";
  ASSERT_TRUE(MakeCertificate(otherCert, otherKey));
  struct Case {
    std::string certFile, keyFile, start;
  };
  // Only a prefix is compared, because the text after the file name is the reason reported from
  // below. Port 0 appears in the message because the options ask for port 0.
  const std::string where = "Could not start HTTPS on address 127.0.0.1 port 0: ";
  // The third case pairs a valid certificate with a key from another pair, and that mismatch is
  // reported against the key file.
  const Case cases[] = {
      {dir.path() + "/missing.pem", key, where + "Could not read the HTTPS certificate " + dir.path() + "/missing.pem: "},
      {cert, dir.path() + "/missing.pem", where + "Could not read the HTTPS key " + dir.path() + "/missing.pem: "},
      {cert, otherKey, where + "Could not read the HTTPS key " + otherKey + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    try {
      // The constructor itself throws, without `Start` being called, so the files are read when
      // the server is built.
      AdminServer server(Sources(), {.port = 0, .certFile = c.certFile, .keyFile = c.keyFile});
      ADD_FAILURE() << "started";
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(c.start)) << e.what();
    }
  }
}

}  // namespace
}  // namespace telvaro::test

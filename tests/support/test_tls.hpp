/*
 * Generates a P-256 key and a self-signed certificate in memory and loads them into a server
 * context. MakeSelfSignedCert returns plain strings and frees its OpenSSL objects, so a test can
 * give certPem to a client as trust root and the whole TestCert to MakeServerTlsContext. Steps
 * wrapped in Check throw runtime_error when they fail.
 */
#pragma once
// Certificates made at test time with OpenSSL, and a TLS server context that serves them.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace zephlin::test {

struct TestCert {
  std::string certPem;
  std::string keyPem;
  std::string der;  // the certificate in DER form
};

namespace detail {
inline void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("openssl: ") + what);
}
// Copies the text out, because the memory still belongs to the BIO and goes with BIO_free.
inline std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}
}  // namespace detail

// A self-signed certificate (which can also stand as its own root) for the given names;
// subjectAltName entries like "DNS:localhost" or "IP:127.0.0.1".
inline TestCert MakeSelfSignedCert(const std::string& commonName, const std::string& altNames) {
  using detail::Check;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  Check(key != nullptr, "EVP_EC_gen");
  X509* x = X509_new();
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(x, 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  // Starts an hour in the past, so a slightly slow clock still accepts it, and lasts a day.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // Issuer and subject are both x, as the certificate signs itself.
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  // CA:TRUE and keyCertSign let the certificate act as its own root, while digitalSignature covers
  // its use by the server in the handshake.
  for (auto [nid, value] : std::vector<std::pair<int, std::string>>{
           {NID_basic_constraints, "critical,CA:TRUE"},
           {NID_key_usage, "critical,digitalSignature,keyCertSign"},
           {NID_subject_alt_name, altNames}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    // Null here usually means malformed altNames, such as a name without its "DNS:" prefix.
    Check(ext != nullptr, "X509V3_EXT_conf_nid");
    X509_add_ext(x, ext, -1);
    // X509_add_ext stored a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers the fields and extensions set above.
  Check(X509_sign(x, key, EVP_sha256()) > 0, "X509_sign");

  TestCert out;
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  out.certPem = detail::BioText(b);
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.keyPem = detail::BioText(b);
  BIO_free(b);
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself, which is why OPENSSL_free follows.
  int n = i2d_X509(x, &der);
  out.der.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

inline std::string Base64(const std::string& bytes) {
  // Four characters for each started group of three bytes, plus the terminating zero
  // EVP_EncodeBlock writes. Five bytes need 4 * 2 + 1 = 9; the call returns 8 and the resize drops
  // the zero.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

inline std::shared_ptr<boost::asio::ssl::context> MakeServerTlsContext(const TestCert& cert) {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->use_certificate_chain(boost::asio::buffer(cert.certPem));
  ctx->use_private_key(boost::asio::buffer(cert.keyPem), ssl::context::pem);
  return ctx;
}

}  // namespace zephlin::test

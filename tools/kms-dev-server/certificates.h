// The development server's TLS identity: a CA and a server certificate for
// 127.0.0.1 and localhost signed by it, made fresh at start, or read from PEM
// files.
#ifndef QUORVANTIX_TOOLS_KMS_DEV_SERVER_CERTIFICATES_H_
#define QUORVANTIX_TOOLS_KMS_DEV_SERVER_CERTIFICATES_H_

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace kms_dev {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Certificate = std::unique_ptr<X509, X509Free>;
using PrivateKey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct TlsIdentity {
  Certificate server_certificate;
  PrivateKey server_key;
  Certificate ca_certificate;  // null when the identity was read from files
};

// make_identity creates a CA and a server certificate for 127.0.0.1 and
// localhost, valid for a day. Throws std::runtime_error on failure.
TlsIdentity make_identity();
// read_identity loads a server certificate and its key from PEM files.
TlsIdentity read_identity(const std::string& certificate_pem, const std::string& key_pem);
// write_pem writes |certificate| as PEM to |path|.
void write_pem(const X509* certificate, const std::string& path);

}  // namespace kms_dev

#endif  // QUORVANTIX_TOOLS_KMS_DEV_SERVER_CERTIFICATES_H_

// The development server's TLS identity: a CA and a server certificate for
// 127.0.0.1 and localhost signed by it, made fresh at start, or read from PEM
// files.
#ifndef QUORVANTIX_TOOLS_KMS_DEV_SERVER_CERTIFICATES_H_
#define QUORVANTIX_TOOLS_KMS_DEV_SERVER_CERTIFICATES_H_

#include <string>

#include "utils/src/handles.h"

namespace kms_dev {

using Certificate = quorvantix::UniquePtr<X509>;
using PrivateKey = quorvantix::UniquePtr<EVP_PKEY>;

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

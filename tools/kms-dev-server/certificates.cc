/*
 * Builds the TLS identity in memory with OpenSSL, or loads it from PEM files, and writes a
 * certificate back out as PEM. make_identity runs new_certificate twice: first for a self-signed
 * CA, then for a server certificate signed with the CA's key, so the CA must exist before the
 * server certificate can be issued. Results that pass through check turn a failure into
 * std::runtime_error naming the step. Handles are owned by UniquePtr, so an exception midway
 * releases what was already created.
 */
#include "tools/kms-dev-server/certificates.h"

#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace kms_dev {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("certificate: ") + what + " failed");
}

using File = quorvantix::UniquePtr<std::FILE>;

File open_file(const std::string& path, const char* mode, const char* what) {
  File file(std::fopen(path.c_str(), mode));
  check(file != nullptr, what);
  return file;
}

PrivateKey new_key() {
  PrivateKey key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EC key generation");
  return key;
}

// For a self-signed certificate |issuer| and |cert| are the same object. X509_add_ext stores a
// copy at the end of the list (-1), so |ext| still owns and frees its own.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  const quorvantix::UniquePtr<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  check(ext != nullptr && X509_add_ext(cert, ext.get(), -1) == 1, "extension");
}

// new_certificate makes a certificate for |subject_key| named |common_name|,
// issued by |issuer| (itself when null) and signed with |issuer_key|.
Certificate new_certificate(const char* common_name, EVP_PKEY* subject_key, X509* issuer,
                            EVP_PKEY* issuer_key, bool is_ca) {
  Certificate cert(X509_new());
  check(cert != nullptr, "X509_new");
  // The version field counts from zero, so 2 means X.509 v3, the version that allows the
  // extensions added below.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit, as in 0xFF becoming 0x7F, keeps the serial below 2^127, so its DER
  // integer fits 16 bytes without a leading zero byte.
  serial[0] &= 0x7F;
  const quorvantix::UniquePtr<BIGNUM> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  check(bn != nullptr && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) != nullptr,
        "serial number");
  // Offsets are in seconds from now. Starting an hour back lets a client whose clock runs slightly
  // behind accept the certificate at once.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60 * 60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 60 * 60);
  X509_set_pubkey(cert.get(), subject_key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // |name| points into |cert|, so the CN entry must already be there when a self-signed
  // certificate copies it as its issuer.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* issuer_cert = issuer ? issuer : cert.get();
  if (is_ca) {
    add_extension(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), issuer_cert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add_extension(cert.get(), issuer_cert, NID_ext_key_usage, "serverAuth");
  }
  // "hash" is computed from the certificate's public key, so X509_set_pubkey has to come first.
  add_extension(cert.get(), issuer_cert, NID_subject_key_identifier, "hash");
  // The signature covers all fields and extensions, so this stays last. X509_sign returns the
  // signature's length, hence the test for > 0.
  check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

}  // namespace

TlsIdentity make_identity() {
  TlsIdentity identity;
  PrivateKey ca_key = new_key();
  // A name of its own for every CA, so that a client trusting another run's
  // CA finds no issuer at all rather than a namesake.
  unsigned char tag[6];
  RAND_bytes(tag, sizeof tag);
  char ca_name[64];
  // The 29-character prefix and 12 hex digits make 41 characters, which fits both the buffer and
  // the 64-character limit X.509 sets on a common name.
  std::snprintf(ca_name, sizeof ca_name, "quorvantix kms-dev-server CA %02x%02x%02x%02x%02x%02x", tag[0],
                tag[1], tag[2], tag[3], tag[4], tag[5]);
  identity.ca_certificate = new_certificate(ca_name, ca_key.get(), nullptr, ca_key.get(), /*is_ca=*/true);
  identity.server_key = new_key();
  identity.server_certificate =
      new_certificate("localhost", identity.server_key.get(), identity.ca_certificate.get(),
                      ca_key.get(), /*is_ca=*/false);
  return identity;
}

TlsIdentity read_identity(const std::string& certificate_pem, const std::string& key_pem) {
  TlsIdentity identity;
  const File certificate_file = open_file(certificate_pem, "r", "opening the certificate file");
  identity.server_certificate.reset(PEM_read_X509(certificate_file.get(), nullptr, nullptr, nullptr));
  check(identity.server_certificate != nullptr, "reading the certificate");
  const File key_file = open_file(key_pem, "r", "opening the key file");
  identity.server_key.reset(PEM_read_PrivateKey(key_file.get(), nullptr, nullptr, nullptr));
  check(identity.server_key != nullptr, "reading the key");
  return identity;
}

void write_pem(const X509* certificate, const std::string& path) {
  File file = open_file(path, "w", "opening the CA output file");
  // The result is kept until fclose has run, so the file is closed even after a failed write.
  // release() gives up ownership first, which prevents a second close by the destructor.
  const bool written = PEM_write_X509(file.get(), certificate) == 1;
  // fclose flushes: a failure there is a failure to write.
  check(std::fclose(file.release()) == 0 && written, "writing the CA certificate");
}

}  // namespace kms_dev

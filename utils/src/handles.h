// Deleters for the OpenSSL and C library handles held in UniquePtr inside the
// library and its tools (the cipher and cipher-context ones are declared with
// the public classes that hold them).
#ifndef QUORVANTIX_UTILS_SRC_HANDLES_H_
#define QUORVANTIX_UTILS_SRC_HANDLES_H_

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>

#include "quorvantix/detail/evp_ptr.h"

namespace quorvantix {

#define QVX_DECLARE_DELETER(T)                 \
  template <>                                  \
  struct Deleter<T> {                          \
    void operator()(T* handle) const noexcept; \
  }

QVX_DECLARE_DELETER(EVP_MAC);
QVX_DECLARE_DELETER(EVP_MAC_CTX);
QVX_DECLARE_DELETER(EVP_PKEY);
QVX_DECLARE_DELETER(X509);
QVX_DECLARE_DELETER(X509_EXTENSION);
QVX_DECLARE_DELETER(BIO);
QVX_DECLARE_DELETER(BIGNUM);
QVX_DECLARE_DELETER(std::FILE);

#undef QVX_DECLARE_DELETER

}  // namespace quorvantix

#endif  // QUORVANTIX_UTILS_SRC_HANDLES_H_

// Owning handles for the OpenSSL objects that public classes hold.
//
// The structs are only declared here, so that including a quorvantix header
// does not pull OpenSSL's headers into the caller's code; the deleters are
// defined inside the library (utils/src/handles.cc).
#ifndef QUORVANTIX_DETAIL_EVP_PTR_H_
#define QUORVANTIX_DETAIL_EVP_PTR_H_

#include "quorvantix/detail/unique_ptr.h"

struct evp_cipher_ctx_st;
struct evp_cipher_st;

namespace quorvantix {

template <>
struct Deleter<evp_cipher_ctx_st> {
  void operator()(evp_cipher_ctx_st* ctx) const noexcept;
};
template <>
struct Deleter<evp_cipher_st> {
  void operator()(evp_cipher_st* cipher) const noexcept;
};

namespace detail {
using EvpCipherCtxPtr = UniquePtr<evp_cipher_ctx_st>;
using EvpCipherPtr = UniquePtr<evp_cipher_st>;
}  // namespace detail

}  // namespace quorvantix

#endif  // QUORVANTIX_DETAIL_EVP_PTR_H_

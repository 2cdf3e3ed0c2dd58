// Owning handles for the OpenSSL objects that public classes hold.
//
// The structs are only declared here, so that including a quorvantix header
// does not pull OpenSSL's headers into the caller's code; the deleters are
// defined inside the library.
#ifndef QUORVANTIX_DETAIL_EVP_PTR_H_
#define QUORVANTIX_DETAIL_EVP_PTR_H_

#include <memory>


struct evp_cipher_ctx_st;
struct evp_cipher_st;

namespace quorvantix {
namespace detail {

struct EvpCipherCtxFree {
  void operator()(evp_cipher_ctx_st* ctx) const noexcept;
};
struct EvpCipherFree {
  void operator()(evp_cipher_st* cipher) const noexcept;
};

using EvpCipherCtxPtr = std::unique_ptr<evp_cipher_ctx_st, EvpCipherCtxFree>;
using EvpCipherPtr = std::unique_ptr<evp_cipher_st, EvpCipherFree>;

}  // namespace detail
}  // namespace quorvantix

#endif  // QUORVANTIX_DETAIL_EVP_PTR_H_

/*
 * Ends each handle's life with its library's own release call, run when the owning UniquePtr lets
 * go.
 */
#include "utils/src/handles.h"

namespace quorvantix {

void Deleter<evp_cipher_ctx_st>::operator()(evp_cipher_ctx_st* ctx) const noexcept {
  EVP_CIPHER_CTX_free(ctx);
}
void Deleter<evp_cipher_st>::operator()(evp_cipher_st* cipher) const noexcept {
  EVP_CIPHER_free(cipher);
}
void Deleter<EVP_MAC>::operator()(EVP_MAC* mac) const noexcept { EVP_MAC_free(mac); }
void Deleter<EVP_MAC_CTX>::operator()(EVP_MAC_CTX* ctx) const noexcept { EVP_MAC_CTX_free(ctx); }
void Deleter<EVP_PKEY>::operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
void Deleter<X509>::operator()(X509* certificate) const noexcept { X509_free(certificate); }
void Deleter<X509_EXTENSION>::operator()(X509_EXTENSION* extension) const noexcept {
  X509_EXTENSION_free(extension);
}
// Frees the whole chain, so filters pushed onto a BIO need no owner of their own.
void Deleter<BIO>::operator()(BIO* bio) const noexcept { BIO_free_all(bio); }
// Zeroes the number before freeing it, as it may be secret.
void Deleter<BIGNUM>::operator()(BIGNUM* number) const noexcept { BN_clear_free(number); }
void Deleter<std::FILE>::operator()(std::FILE* file) const noexcept {
  // Unlike the OpenSSL calls above, fclose does not accept null.
  if (file != nullptr) std::fclose(file);
}

}  // namespace quorvantix

// OpenSSL 3 deprecates its low-level AES calls, which this class exists to
// wrap; the warning is silenced for this unit only.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "quorvantix/aes_block.h"

namespace quorvantix::cpu {

AES::AES(const __m128i& key) { set_key(key); }

void AES::set_key(const __m128i& key) {
  AES_set_encrypt_key(reinterpret_cast<const unsigned char*>(&key), 128, &schedule);
}

void AES::ecb_enc_block(const __m128i& in, __m128i& out) const {
  AES_encrypt(reinterpret_cast<const unsigned char*>(&in), reinterpret_cast<unsigned char*>(&out),
              &schedule);
}

__m128i AES::ecb_enc_block(const __m128i& in) const {
  __m128i out;
  ecb_enc_block(in, out);
  return out;
}

void AES::ecb_enc_blocks(const __m128i* in, unsigned long n, __m128i* out) const {
  for (unsigned long k = 0; k < n; ++k) ecb_enc_block(in[k], out[k]);
}

}  // namespace quorvantix::cpu

// A CPU AES-128 block cipher (encryption only) for callers that hold keys and
// blocks as 128-bit SSE vectors. The bytes of a vector in memory order are the
// bytes of the key or block (byte 0 first, as in FIPS-197).
//
// This header and aes_gpu.h each define a class named AES; include one of
// them per source file. quorvantix.h includes neither.
#ifndef QUORVANTIX_AES_BLOCK_H_
#define QUORVANTIX_AES_BLOCK_H_

#include <emmintrin.h>
#include <openssl/aes.h>

#include "quorvantix/export.h"

namespace quorvantix::cpu {

class QVX_EXPORT AES {
 public:
  explicit AES(const __m128i& key);

  // set_key re-keys the object with a 128-bit key.
  void set_key(const __m128i& key);

  void ecb_enc_block(const __m128i& in, __m128i& out) const;
  __m128i ecb_enc_block(const __m128i& in) const;
  // ecb_enc_blocks encrypts in[0..n) into out[0..n), in that order.
  void ecb_enc_blocks(const __m128i* in, unsigned long n, __m128i* out) const;

  AES_KEY schedule;  // 10 rounds
};

}  // namespace quorvantix::cpu

using quorvantix::cpu::AES;

#endif  // QUORVANTIX_AES_BLOCK_H_

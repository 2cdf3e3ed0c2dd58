/*
 * Places an OpenSSL context at a byte offset of a counter-mode keystream, then runs data through
 * it. The starting counter is computed from the offset, so nothing before it has to be processed
 * except the first bytes of its own block. The position lives in the caller's context: it must be
 * positioned first, and each update then continues where the last one stopped. Positioning reports
 * a Status that can be turned into message text, while updating reports only true or false.
 */
#include "aes_cpu/src/ctr_stream.h"

#include <openssl/core_names.h>
#include <openssl/params.h>

#include "utils/src/counter_block.h"

namespace quorvantix {
namespace {

int cipher_init(CtrDirection direction, EVP_CIPHER_CTX* ctx,
                const EVP_CIPHER* cipher, const unsigned char* key,
                const unsigned char* counter, const OSSL_PARAM* params) {
  // Both directions produce the same keystream, but OpenSSL records the direction in the context
  // and refuses an update of the other kind, so init and update must be given the same one.
  return direction == CtrDirection::kEncrypt
             ? EVP_EncryptInit_ex2(ctx, cipher, key, counter, params)
             : EVP_DecryptInit_ex2(ctx, cipher, key, counter, params);
}

int cipher_update(CtrDirection direction, EVP_CIPHER_CTX* ctx,
                  unsigned char* out, const unsigned char* in, int len) {
  int written = 0;
  return direction == CtrDirection::kEncrypt
             ? EVP_EncryptUpdate(ctx, out, &written, in, len)
             : EVP_DecryptUpdate(ctx, out, &written, in, len);
}

}  // namespace

Status position_ctr_stream(CtrDirection direction,
                                     EVP_CIPHER_CTX* ctx,
                                     const char* cipher_name,
                                     const unsigned char* key,
                                     const unsigned char* iv,
                                     unsigned long offset,
                                     detail::EvpCipherPtr& cipher) {
  // The caller's pointer owns the fetched cipher, even if the initialisation after it fails. A
  // failed fetch leaves the pointer null, with its former cipher released.
  cipher.reset(EVP_CIPHER_fetch(/*libctx=*/nullptr, cipher_name,
                                /*properties=*/nullptr));
  if (!cipher) return Status::failure(Status::Code::kCipherFetch);
  return reposition_ctr_stream(direction, ctx, cipher.get(), key, iv, offset);
}

Status reposition_ctr_stream(CtrDirection direction, EVP_CIPHER_CTX* ctx,
                                       const EVP_CIPHER* cipher, const unsigned char* key,
                                       const unsigned char* iv, unsigned long offset) {
  // The parameter array stores the address of this variable, not its value, so it has to stay
  // alive until cipher_init returns.
  size_t iv_length = kAesBlockSize;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_IVLEN, &iv_length),
      OSSL_PARAM_construct_end(),
  };

  unsigned char counter[kAesBlockSize];
  add_to_counter_block(iv, offset / kAesBlockSize, counter);
  if (cipher_init(direction, ctx, cipher, key, counter, params) != 1) {
    return Status::failure(Status::Code::kCipherInit);
  }

  // OpenSSL has no call to seek inside a keystream block, so the bytes of the
  // block before |offset| are consumed by transforming scratch bytes.
  const int used = static_cast<int>(offset % kAesBlockSize);
  // For offset 37 the counter is iv + 2 and used is 5, so five bytes are consumed and the next one
  // meets byte 5 of that block.
  if (used != 0) {
    unsigned char scratch[kAesBlockSize] = {};
    if (cipher_update(direction, ctx, scratch, scratch, used) != 1) {
      return Status::failure(Status::Code::kKeystreamSkip);
    }
  }
  return Status::success();
}

std::string position_failure(const Status& status, const char* init_call,
                             const char* update_call) {
  switch (status.code()) {
    case Status::Code::kCipherFetch: return "EVP_CIPHER_fetch fail";
    case Status::Code::kCipherInit: return std::string(init_call) + " fail";
    // Also catches any code not named above, success included, so call this only with a failed
    // status.
    default: return std::string(update_call) + " used bytes fail";
  }
}

bool ctr_stream_update(CtrDirection direction, EVP_CIPHER_CTX* ctx,
                       unsigned char* in, unsigned long len,
                       unsigned char* out) {
  while (len > 0) {
    // The cap keeps the cast to int in range: a length of 0x80000000 goes as 0x7FFFFFF0 bytes and
    // then 16. A length of zero never enters the loop and succeeds.
    const unsigned long piece = len < kMaxEvpPiece ? len : kMaxEvpPiece;
    // In counter mode OpenSSL writes exactly as many bytes as it reads, so the
    // reported output count needs no check.
    if (cipher_update(direction, ctx, out, in, static_cast<int>(piece)) != 1) {
      // The context has already moved past the earlier pieces, so a retry from the start needs
      // repositioning first.
      return false;
    }
    in += piece;
    out += piece;
    len -= piece;
  }
  return true;
}

}  // namespace quorvantix

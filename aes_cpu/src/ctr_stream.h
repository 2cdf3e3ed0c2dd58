// The OpenSSL steps shared by every CTR stream of the library: positioning a
// cipher context at any byte offset, and updating it over buffers of any
// length. The public stream classes wrap these with their own messages.
#ifndef QUORVANTIX_AES_CPU_SRC_CTR_STREAM_H_
#define QUORVANTIX_AES_CPU_SRC_CTR_STREAM_H_

#include <openssl/evp.h>

#include <string>

#include "quorvantix/detail/evp_ptr.h"
#include "utils/src/status.h"

namespace quorvantix {

enum class CtrDirection { kEncrypt, kDecrypt };

// The largest multiple of 16 that fits the signed 32-bit length of
// EVP_EncryptUpdate; pieces of this size keep the counter block aligned.
constexpr unsigned long kMaxEvpPiece = 0x7FFFFFF0;

// position_ctr_stream fetches |cipher_name| into |cipher| and initialises
// |ctx| so that the next byte it transforms meets keystream byte offset % 16
// of block offset / 16 of the stream that starts at |iv|. Costs one 128-bit
// addition and at most one update over fewer than 16 bytes, whatever |offset|.
// A failure is kCipherFetch, kCipherInit or kKeystreamSkip.
Status position_ctr_stream(CtrDirection direction,
                                     EVP_CIPHER_CTX* ctx,
                                     const char* cipher_name,
                                     const unsigned char* key,
                                     const unsigned char* iv,
                                     unsigned long offset,
                                     detail::EvpCipherPtr& cipher);

// reposition_ctr_stream is position_ctr_stream with |cipher| already
// fetched: it moves an initialised context to any offset of its stream.
Status reposition_ctr_stream(CtrDirection direction, EVP_CIPHER_CTX* ctx,
                                       const EVP_CIPHER* cipher, const unsigned char* key,
                                       const unsigned char* iv, unsigned long offset);

// position_failure is the message tail of a failed positioning, naming the
// OpenSSL call that failed as the caller's messages spell it:
// "EVP_CIPHER_fetch fail", "<init_call> fail" or "<update_call> used bytes
// fail".
std::string position_failure(const Status& status, const char* init_call,
                             const char* update_call);

// ctr_stream_update continues the stream of |ctx| over |len| bytes, in place
// or not, in pieces of at most kMaxEvpPiece. Returns false at the first piece
// OpenSSL refuses; the pieces before it have been written.
bool ctr_stream_update(CtrDirection direction, EVP_CIPHER_CTX* ctx,
                       unsigned char* in, unsigned long len,
                       unsigned char* out);

}  // namespace quorvantix

#endif  // QUORVANTIX_AES_CPU_SRC_CTR_STREAM_H_

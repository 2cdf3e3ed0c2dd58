// AES-CTR on the CPU, starting at any byte offset of a stream.
//
// The keystream is standard AES-CTR (NIST SP 800-38A) with the whole 16-byte
// IV as one big-endian 128-bit counter: keystream block j is AES(IV + j mod
// 2^128) and stream byte p is XORed with byte p % 16 of block p / 16. There is
// no separate nonce field; the carry runs through all 128 bits.
//
// An object constructed at offset p transforms bytes exactly as one pass over
// the whole stream from position 0 would from p onward, so any range of a file
// can be encrypted or decrypted on its own and in parallel objects.
#ifndef QUORVANTIX_CTR_H_
#define QUORVANTIX_CTR_H_

#include <string>

#include "quorvantix/detail/evp_ptr.h"
#include "quorvantix/export.h"

// Mode strings of plain CTR files and streams.
QVX_EXPORT extern const std::string CTR_128;  // "CTR-128", AES-128, 16-byte key
QVX_EXPORT extern const std::string CTR_256;  // "CTR-256", AES-256, 32-byte key

// CtrEncrypter encrypts a CTR stream from byte |offset| on.
//
// |key| points to 16 bytes for CTR_128 and 32 bytes for CTR_256; |iv| points to
// the 16-byte counter block of stream position 0. Neither is kept after the
// constructor returns. Any other mode string is refused (the comparison is
// exact). Throws std::runtime_error ("CtrEncrypter ...") on failure.
class QVX_EXPORT CtrEncrypter {
 public:
  CtrEncrypter(std::string mode, const unsigned char* key,
               const unsigned char* iv, unsigned long offset);
  ~CtrEncrypter();

  CtrEncrypter(const CtrEncrypter&) = delete;
  CtrEncrypter& operator=(const CtrEncrypter&) = delete;

  // encrypt_update transforms |len| bytes from |in| to |out| and advances the
  // stream by |len|. |in| and |out| may be the same buffer; any length works,
  // including 0 and more than 4 GiB. Returns 1 on success, 0 when OpenSSL
  // fails (earlier pieces of the call have then been written). Never throws.
  int encrypt_update(unsigned char* in, unsigned long len, unsigned char* out);

 private:
  quorvantix::detail::EvpCipherCtxPtr ctx;
  quorvantix::detail::EvpCipherPtr cipher;
};

// CtrDecrypter is CtrEncrypter with OpenSSL's decrypt calls; in counter mode
// both directions compute the same bytes.
class QVX_EXPORT CtrDecrypter {
 public:
  CtrDecrypter(std::string mode, const unsigned char* key,
               const unsigned char* iv, unsigned long offset);
  ~CtrDecrypter();

  CtrDecrypter(const CtrDecrypter&) = delete;
  CtrDecrypter& operator=(const CtrDecrypter&) = delete;

  // decrypt_update has the contract of CtrEncrypter::encrypt_update.
  int decrypt_update(unsigned char* in, unsigned long len, unsigned char* out);

 private:
  quorvantix::detail::EvpCipherCtxPtr ctx;
  quorvantix::detail::EvpCipherPtr cipher;
};

#endif  // QUORVANTIX_CTR_H_

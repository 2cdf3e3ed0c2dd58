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

#include <cstdint>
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

class KmsClient;

// CtrHeader is the header of a plain CTR file: the mode, a fresh data key
// wrapped by the KMS, the IV, a timestamp and a caller's text. On disk (the
// header region of |header_size| bytes at the start of the file):
//
//   "V3llumS3alF0rmat" | JSON text, dump(4) | NUL | unused up to header_size
//
// with the JSON members "extra", "file_timestamp", "iv" (base64),
// "meta_data_key" (the wrapped key) and "mode", in that order. Where the
// payload starts after the region is the caller's choice.
class QVX_EXPORT CtrHeader {
 public:
  // Writing: draws a key (16 bytes, or 32 when |mode| is exactly "CTR-256")
  // and an IV, has |kms| wrap the key and checks that the encoded header fits
  // in |header_size| bytes. Throws std::runtime_error ("CtrHeader: ...").
  CtrHeader(std::string mode, unsigned long header_size, const KmsClient& kms,
            std::string extra);
  // Parsing: reads the |size| bytes of a header region (at least 19) and has
  // |kms| unwrap the key. Throws std::runtime_error ("CtrHeader: ...") and
  // the JSON library's parse and type errors.
  CtrHeader(const char* data, unsigned long size, const KmsClient& kms);
  // Wipes the key and the IV.
  ~CtrHeader();

  CtrHeader(const CtrHeader&) = default;
  CtrHeader& operator=(const CtrHeader&) = default;

  // to_string is the magic and the JSON text, without the NUL.
  std::string to_string();
  // to_bytes writes the magic, the JSON text and a NUL to |dst| and returns
  // their count; |dst| must hold that many bytes (at most header_size).
  std::uint64_t to_bytes(char* dst);

  std::string mode = CTR_128;
  std::uint64_t header_size = 262144;
  std::uint64_t file_timestamp = 0;
  unsigned char key[32] = {};
  std::uint64_t key_size = 16;
  std::string meta_data_key;
  unsigned char iv[16] = {};
  std::string extra;
};

#endif  // QUORVANTIX_CTR_H_

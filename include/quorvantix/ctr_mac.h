// The chunked authenticated format: AES-CTR ciphertext cut into chunks of
// cipher_chunk_size bytes (C), each ending in a 16-byte GMAC tag over the
// chunk's ciphertext, with the header region (H bytes) inside the first chunk.
//
//   file offset 0      H                  C             2C            T
//               | header | ct 0 ... | tag0 | ct 1 | tag1 | ... | ct | tag |
//
// A chunk carries P = C - 16 plain bytes, the first one P - H. Plain offset p
// is stored at cipher offset p + H + 16 * ((p + H) / P). The ciphertext areas
// read in order are the plain AES-CTR stream of the whole plaintext from
// offset 0; chunk k's tag is GMAC (AES-GCM with the ciphertext as associated
// data) under the data key with the 16-byte IV (IV + ceil(Pk / 16)) mod 2^128,
// Pk being the chunk's plain start offset, so a chunk moved elsewhere fails.
//
// Not protected: the header text is not authenticated, and the header
// records no total size, so a file cut exactly at a chunk boundary reads as a
// shorter valid file. Callers that need either keep the file's length and a
// digest of its header where they keep its name (see README).
#ifndef QUORVANTIX_CTR_MAC_H_
#define QUORVANTIX_CTR_MAC_H_

#include <cstdint>
#include <string>

#include "quorvantix/chunk_geometry.h"
#include "quorvantix/detail/evp_ptr.h"
#include "quorvantix/export.h"
#include "quorvantix/header_error.h"

class KmsClient;

namespace quorvantix::detail {
enum class EngineTier : unsigned char;  // the CPU engine a chunk object runs on
}

QVX_EXPORT extern const std::string CTR_GMAC_128;  // "CTR-GMAC-128"; anything else is CTR-GMAC-256

// CtrMacHeader is the header of a chunked file and its geometry. Offsets and
// sizes are bytes; geometry functions return 0, or -1 for an input outside
// the file (leaving outputs alone, except the range functions, which then set
// both ends to the total size). They answer from the six size members as
// they stand, exactly as geometry() does. Constructors throw
// quorvantix::HeaderError (a std::runtime_error) for their own failures.
class QVX_EXPORT CtrMacHeader {
 public:
  // Writing: fixes the chunk size and the geometry of a file of
  // |plain_total_size| bytes (at least 1, its file at most 2^63 - 1 bytes),
  // draws a key and an IV and has |kms| wrap the key. Throws HeaderError
  // ("CtrMacHeader: ...").
  CtrMacHeader(std::string mode, unsigned long header_size, unsigned long cipher_chunk_size,
               unsigned long plain_total_size, const KmsClient& kms, std::string extra);
  // Parsing: reads the header region (|header_size| bytes at |data|, never
  // more) of a file of |cipher_total_size| bytes and has |kms| unwrap the key.
  // Throws HeaderError, and the JSON library's parse error for a text that is
  // not JSON and type error for a member of the wrong JSON type.
  CtrMacHeader(const char* data, unsigned long header_size, unsigned long cipher_total_size,
               const KmsClient& kms);
  // An empty header, whose geometry members a caller may set directly.
  CtrMacHeader() = default;
  // Wipes the key and the IV.
  ~CtrMacHeader();

  CtrMacHeader(const CtrMacHeader& other) = default;
  CtrMacHeader& operator=(const CtrMacHeader& other) = default;

  std::string to_string();
  std::uint64_t to_bytes(char* dst);

  // geometry is the value of the six size members, for callers that want
  // the chunk arithmetic without copying the key.
  quorvantix::ChunkGeometry geometry() const;

  int cipher_to_plain_offset(unsigned long cipher_offset, unsigned long& plain_offset);
  int plain_to_cipher_offset(unsigned long plain_offset, unsigned long& cipher_offset);
  // The offsets an encrypter (plain) or decrypter (cipher) may start at: the
  // chunk starts.
  bool valid_plain_start_offset(unsigned long plain_offset);
  bool valid_cipher_start_offset(unsigned long cipher_offset);
  int plain_chunk_id(unsigned long plain_offset, unsigned long& chunk_id);
  int cipher_chunk_id(unsigned long cipher_offset, unsigned long& chunk_id);
  int plain_start_offset(unsigned long chunk_id, unsigned long& plain_offset);
  int cipher_start_offset(unsigned long chunk_id, unsigned long& cipher_offset);
  int plain_chunk_range(unsigned long chunk_id, unsigned long& begin, unsigned long& end);
  int cipher_chunk_range(unsigned long chunk_id, unsigned long& begin, unsigned long& end);
  // The start of part |part| of |parts| runs of consecutive chunks (the first
  // N % parts get one chunk more); parts past the last chunk are empty.
  int plain_partition(unsigned long parts, unsigned long part, unsigned long& plain_offset);
  int cipher_partition(unsigned long parts, unsigned long part, unsigned long& cipher_offset);

  std::string mode = "CTR-GMAC-256";
  std::string cipher_name = "AES-256-CTR";
  std::string mac_cipher_name = "AES-256-GCM";
  std::uint64_t header_size = 0;
  std::uint64_t cipher_chunk_size = 16777216;
  std::uint64_t plain_chunk_size = 16777200;
  std::uint64_t file_timestamp = 0;
  std::uint64_t cipher_total_size = 0;
  std::uint64_t plain_total_size = 0;
  std::uint64_t chunk_count = 0;
  unsigned char key[32] = {};
  std::uint64_t key_size = 32;
  std::string meta_data_key;
  unsigned char iv[16] = {};
  std::string extra;

 private:
  void use_128_bit_mode();
};

// CtrMacEncrypter writes a chunked file's payload one chunk per call, from
// any chunk start. Calling order: take next_plain_chunk and
// next_cipher_chunk; pass the plain range to encrypt_chunk_update; store its
// output at the cipher range; stop when they return -1.
class QVX_EXPORT CtrMacEncrypter {
 public:
  // |start| must be a chunk's plain start offset. Throws std::runtime_error
  // ("CtrMacEncrypter: ...").
  CtrMacEncrypter(const CtrMacHeader& header, unsigned long start);
  ~CtrMacEncrypter();
  CtrMacEncrypter(const CtrMacEncrypter&) = delete;
  CtrMacEncrypter& operator=(const CtrMacEncrypter&) = delete;

  // encrypt_chunk_update encrypts the current chunk's |len| plain bytes and
  // writes ciphertext and tag (len + 16 bytes) to |out|. Returns 1 and
  // advances, or 0 (logged for cipher and MAC failures) leaving the stream
  // exactly as it was, so the same chunk can be given again. Never throws.
  int encrypt_chunk_update(unsigned char* in, unsigned long len, unsigned char* out,
                           unsigned long* out_len);
  int next_plain_chunk(unsigned long& begin, unsigned long& end);
  int next_cipher_chunk(unsigned long& begin, unsigned long& end);
  // generate_mac writes the 16-byte GMAC of |len| bytes under the current
  // chunk's IV to |tag|.
  int generate_mac(const unsigned char* data, unsigned long len, unsigned char* tag);
  // ctr_encrypt continues the CTR stream over |len| bytes.
  int ctr_encrypt(unsigned char* in, unsigned long len, unsigned char* out);

 private:
  quorvantix::detail::EvpCipherCtxPtr ctx;
  quorvantix::detail::EvpCipherPtr cipher;
  CtrMacHeader header;
  std::uint64_t chunk_id = 0;
  unsigned char chunk_iv[16] = {};
  std::uint64_t stream_offset = 0;  // the plain offset the CTR stream stands at
  quorvantix::detail::EngineTier tier{};
};

// CtrMacDecrypter reads a chunked file one chunk per call, from any chunk
// start, verifying each chunk's tag before it decrypts anything.
class QVX_EXPORT CtrMacDecrypter {
 public:
  // |start| must be a chunk's cipher start offset. Throws std::runtime_error
  // ("CtrMacDecrypter: ...").
  CtrMacDecrypter(const CtrMacHeader& header, unsigned long start);
  ~CtrMacDecrypter();
  CtrMacDecrypter(const CtrMacDecrypter&) = delete;
  CtrMacDecrypter& operator=(const CtrMacDecrypter&) = delete;

  // decrypt_chunk_update verifies and decrypts the stored chunk of |len|
  // bytes (ciphertext and tag) into |out| (len - 16 bytes). Returns 1 and
  // advances, or 0 with nothing written for a wrong tag (logged), a wrong
  // length or no chunk left. Never throws.
  int decrypt_chunk_update(unsigned char* in, unsigned long len, unsigned char* out,
                           unsigned long* out_len);
  int next_plain_chunk(unsigned long& begin, unsigned long& end);
  int next_cipher_chunk(unsigned long& begin, unsigned long& end);
  // verify_mac is 1 when the GMAC of |len| bytes under the current chunk's IV
  // equals the 16 bytes at |tag|.
  int verify_mac(const unsigned char* data, unsigned long len, const unsigned char* tag);
  int ctr_decrypt(unsigned char* in, unsigned long len, unsigned char* out);

 private:
  quorvantix::detail::EvpCipherCtxPtr ctx;
  quorvantix::detail::EvpCipherPtr cipher;
  CtrMacHeader header;
  std::uint64_t chunk_id = 0;
  unsigned char chunk_iv[16] = {};
  std::uint64_t stream_offset = 0;  // the plain offset the CTR stream stands at
  quorvantix::detail::EngineTier tier{};
};

#endif  // QUORVANTIX_CTR_MAC_H_

// The CPU engine of the chunked format: AES-CTR over any byte range of a
// file's stream (the IV is one big-endian 128-bit counter) and the chunk's
// GMAC tag, computed in one pass over the data. Tiers differ only in the
// instructions they use and give the same bytes; the EVP tier is the chunk
// classes' own OpenSSL path and has no functions here.
#ifndef QUORVANTIX_AES_CPU_SRC_ENGINE_ENGINE_H_
#define QUORVANTIX_AES_CPU_SRC_ENGINE_ENGINE_H_

#include <cstddef>
#include <cstdint>

namespace quorvantix::detail {

// Ordered from the most portable up; "falling back one tier" is one step
// down this list.
enum class EngineTier : unsigned char {
  kEvp,
  kAesniPclmul128,
};

}  // namespace quorvantix::detail

namespace quorvantix::engine {

using detail::EngineTier;

constexpr std::size_t kTagBytes = 16;

// An AES key schedule and the powers of the GHASH key H = AES(0), in a tier's
// own representation. Holds secrets: ChunkCipher wipes it.
struct EngineKey {
  alignas(16) unsigned char round_keys[15][16];
  alignas(16) unsigned char h_powers[8][16];  // H^1 .. H^8, as the tier keeps them
  int rounds;                                 // 10 or 14
};

// The stream position of the next byte: keystream byte offset % 16 of block
// (iv + offset / 16) mod 2^128.
struct StreamPosition {
  const unsigned char* iv;  // 16 bytes
  std::uint64_t offset;
};

// The functions one non-EVP tier provides. |in| and |out| may be the same
// buffer; neither needs any alignment.
struct TierFunctions {
  void (*expand_key)(const unsigned char* key, unsigned key_size, EngineKey* out);
  // out = in XOR keystream from |at|.
  void (*ctr)(const EngineKey& key, StreamPosition at, const unsigned char* in, std::size_t len,
              unsigned char* out);
  // The GMAC of |data|: AES-GCM with |data| as associated data, no
  // plaintext, and the 16-byte |nonce|.
  void (*gmac)(const EngineKey& key, const unsigned char* nonce, const unsigned char* data,
               std::size_t len, unsigned char* tag);
  // ctr, with |tag| the GMAC of the ciphertext written to |out|.
  void (*encrypt_and_tag)(const EngineKey& key, StreamPosition at, const unsigned char* nonce,
                          const unsigned char* in, std::size_t len, unsigned char* out,
                          unsigned char* tag);
  // ctr, with |tag| the GMAC of the ciphertext read from |in|; each block of
  // |in| is hashed before the same block of |out| is written.
  void (*decrypt_and_tag)(const EngineKey& key, StreamPosition at, const unsigned char* nonce,
                          const unsigned char* in, std::size_t len, unsigned char* out,
                          unsigned char* tag);
};

// The functions of |tier|, or null for the EVP tier and for tiers this build
// does not contain.
const TierFunctions* tier_functions(EngineTier tier);

// A key expanded for one tier, wiped when it goes.
class ChunkCipher {
 public:
  ChunkCipher(const TierFunctions& tier, const unsigned char* key, unsigned key_size);
  ~ChunkCipher();
  ChunkCipher(const ChunkCipher&) = delete;
  ChunkCipher& operator=(const ChunkCipher&) = delete;

  void ctr(StreamPosition at, const unsigned char* in, std::size_t len, unsigned char* out) const {
    tier_.ctr(key_, at, in, len, out);
  }
  void gmac(const unsigned char* nonce, const unsigned char* data, std::size_t len,
            unsigned char* tag) const {
    tier_.gmac(key_, nonce, data, len, tag);
  }
  void encrypt_and_tag(StreamPosition at, const unsigned char* nonce, const unsigned char* in,
                       std::size_t len, unsigned char* out, unsigned char* tag) const {
    tier_.encrypt_and_tag(key_, at, nonce, in, len, out, tag);
  }
  void decrypt_and_tag(StreamPosition at, const unsigned char* nonce, const unsigned char* in,
                       std::size_t len, unsigned char* out, unsigned char* tag) const {
    tier_.decrypt_and_tag(key_, at, nonce, in, len, out, tag);
  }

 private:
  const TierFunctions& tier_;
  EngineKey key_;
};

}  // namespace quorvantix::engine

#endif  // QUORVANTIX_AES_CPU_SRC_ENGINE_ENGINE_H_

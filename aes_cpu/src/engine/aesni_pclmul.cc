// The AES-NI + PCLMULQDQ tier on 128-bit registers. This file alone is
// built with -maes -mpclmul -mssse3 -msse4.1 -mavx (the three-operand VEX
// forms keep the eight blocks of a batch in registers); the dispatcher
// calls it only on a CPU that has them all.
//
// No table lookups and no branches on key or data: AES is the AESENC
// instructions, GHASH carry-less multiplication. The only branches are on
// lengths, offsets and counter values, all public.
#include "aes_cpu/src/engine/aesni_pclmul.h"

#if defined(__x86_64__)

#include <immintrin.h>
#include <openssl/crypto.h>

#include <cstring>

namespace quorvantix::engine {
namespace {

using V = __m128i;

// The vector operations the loops are written in. A wider tier supplies the
// same names on wider registers.
struct Lanes128 {
  static V load(const void* p) { return _mm_loadu_si128(static_cast<const V*>(p)); }
  static void store(void* p, V v) { _mm_storeu_si128(static_cast<V*>(p), v); }
  static V x(V a, V b) { return _mm_xor_si128(a, b); }
  static V aesenc(V b, V k) { return _mm_aesenc_si128(b, k); }
  static V aesenclast(V b, V k) { return _mm_aesenclast_si128(b, k); }
  // All 16 bytes reversed: a big-endian number to little-endian lanes and
  // back, and GHASH's bit order to the one PCLMULQDQ multiplies in.
  static V byte_swap(V v) {
    return _mm_shuffle_epi8(v, _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0));
  }
};

using L = Lanes128;

// ---- AES key expansion ----------------------------------------------------

V expand_step(V key, V assist) {
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  return _mm_xor_si128(key, assist);
}

template <int Rcon>
V next_key_128(V key) {
  return expand_step(key, _mm_shuffle_epi32(_mm_aeskeygenassist_si128(key, Rcon), 0xff));
}

void expand_128(const unsigned char* key, V* rk) {
  rk[0] = L::load(key);
  rk[1] = next_key_128<0x01>(rk[0]);
  rk[2] = next_key_128<0x02>(rk[1]);
  rk[3] = next_key_128<0x04>(rk[2]);
  rk[4] = next_key_128<0x08>(rk[3]);
  rk[5] = next_key_128<0x10>(rk[4]);
  rk[6] = next_key_128<0x20>(rk[5]);
  rk[7] = next_key_128<0x40>(rk[6]);
  rk[8] = next_key_128<0x80>(rk[7]);
  rk[9] = next_key_128<0x1b>(rk[8]);
  rk[10] = next_key_128<0x36>(rk[9]);
}

// Round keys 2i + 2 (from the word RotWord/SubWord of 2i + 1, with Rcon) and
// 2i + 3 (SubWord only).
template <int Rcon>
void next_keys_256(V* rk, int i) {
  rk[i + 2] = expand_step(rk[i], _mm_shuffle_epi32(_mm_aeskeygenassist_si128(rk[i + 1], Rcon), 0xff));
  if (i + 3 < 15) {
    rk[i + 3] = expand_step(rk[i + 1], _mm_shuffle_epi32(_mm_aeskeygenassist_si128(rk[i + 2], 0), 0xaa));
  }
}

void expand_256(const unsigned char* key, V* rk) {
  rk[0] = L::load(key);
  rk[1] = L::load(key + 16);
  next_keys_256<0x01>(rk, 0);
  next_keys_256<0x02>(rk, 2);
  next_keys_256<0x04>(rk, 4);
  next_keys_256<0x08>(rk, 6);
  next_keys_256<0x10>(rk, 8);
  next_keys_256<0x20>(rk, 10);
  next_keys_256<0x40>(rk, 12);
}

template <int Rounds>
V encrypt_block(const V* rk, V b) {
  b = L::x(b, rk[0]);
  _Pragma("GCC unroll 16") for (int r = 1; r < Rounds; ++r) b = L::aesenc(b, rk[r]);
  return L::aesenclast(b, rk[Rounds]);
}

// ---- GHASH ----------------------------------------------------------------
// Values are kept byte-reversed, so that PCLMULQDQ's bit order matches
// GHASH's reflected one. The powers of H are stored times x (H' = H * x),
// which spares each product the shift left by one bit; a product is then
// reduced modulo x^128 + x^7 + x^2 + x + 1 by two more carry-less
// multiplications with the polynomial's reflected low terms.

// An unreduced 256-bit product, or a sum of them.
struct Wide {
  V lo = _mm_setzero_si128();
  V mid = _mm_setzero_si128();
  V hi = _mm_setzero_si128();
};

void multiply_add(Wide& acc, V a, V b) {
  acc.lo = L::x(acc.lo, _mm_clmulepi64_si128(a, b, 0x00));
  acc.hi = L::x(acc.hi, _mm_clmulepi64_si128(a, b, 0x11));
  acc.mid = L::x(acc.mid, L::x(_mm_clmulepi64_si128(a, b, 0x01), _mm_clmulepi64_si128(a, b, 0x10)));
}

V reduce(const Wide& w) {
  V lo = L::x(w.lo, _mm_slli_si128(w.mid, 8));
  const V hi = L::x(w.hi, _mm_srli_si128(w.mid, 8));
  const V poly = _mm_set_epi64x(static_cast<long long>(0xC200000000000000ull), 0);
  lo = L::x(_mm_shuffle_epi32(lo, 0x4e), _mm_clmulepi64_si128(lo, poly, 0x10));
  lo = L::x(_mm_shuffle_epi32(lo, 0x4e), _mm_clmulepi64_si128(lo, poly, 0x10));
  return L::x(hi, lo);
}

// multiply gives a * h for a stored power h' = h * x.
V multiply(V a, V h_times_x) {
  Wide w;
  multiply_add(w, a, h_times_x);
  return reduce(w);
}

// times_x shifts a reflected value left by one bit, modulo the polynomial.
V times_x(V h) {
  const V shifted = _mm_or_si128(_mm_slli_epi64(h, 1), _mm_slli_si128(_mm_srli_epi64(h, 63), 8));
  const V top_bit = _mm_srai_epi32(_mm_shuffle_epi32(h, 0xff), 31);
  const V poly = _mm_set_epi64x(static_cast<long long>(0xC200000000000000ull), 1);
  return L::x(shifted, _mm_and_si128(top_bit, poly));
}

// The length block that ends a GHASH input: |a_bytes| of associated data and
// |c_bytes| of ciphertext, as bit counts, big-endian; byte-reversed.
V length_block(std::uint64_t a_bits, std::uint64_t c_bits) {
  return _mm_set_epi64x(static_cast<long long>(a_bits), static_cast<long long>(c_bits));
}

// Key material loaded once per call, wiped from the stack afterwards.
template <int Rounds>
struct Loaded {
  V rk[Rounds + 1];
  V h[8];  // h[i] = H^(i + 1) * x

  explicit Loaded(const EngineKey& key) {
    for (int r = 0; r <= Rounds; ++r) rk[r] = L::load(key.round_keys[r]);
    for (int i = 0; i < 8; ++i) h[i] = L::load(key.h_powers[i]);
  }
  ~Loaded() { OPENSSL_cleanse(this, sizeof *this); }
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;
};

// ghash_8 folds eight blocks at |p| into |x| with one reduction.
template <int Rounds>
V ghash_8(const Loaded<Rounds>& k, V x, const unsigned char* p) {
  Wide w;
  multiply_add(w, L::x(x, L::byte_swap(L::load(p))), k.h[7]);
  _Pragma("GCC unroll 8") for (int i = 1; i < 8; ++i) multiply_add(w, L::byte_swap(L::load(p + 16 * i)), k.h[7 - i]);
  return reduce(w);
}

template <int Rounds>
V ghash_1(const Loaded<Rounds>& k, V x, V block) {
  return multiply(L::x(x, L::byte_swap(block)), k.h[0]);
}

// ghash_tail hashes fewer than 16 bytes, zero-padded.
template <int Rounds>
V ghash_tail(const Loaded<Rounds>& k, V x, const unsigned char* p, std::size_t n) {
  alignas(16) unsigned char block[16] = {};
  std::memcpy(block, p, n);
  return ghash_1(k, x, L::load(block));
}

// tag_of ends GHASH over |len| bytes of associated data and masks the result
// with AES(J0), J0 derived from the 16-byte nonce.
template <int Rounds>
void tag_of(const Loaded<Rounds>& k, V x, std::size_t len, const unsigned char* nonce, unsigned char* tag) {
  x = multiply(L::x(x, length_block(static_cast<std::uint64_t>(len) * 8, 0)), k.h[0]);
  V j0 = multiply(L::byte_swap(L::load(nonce)), k.h[0]);
  j0 = multiply(L::x(j0, length_block(0, 128)), k.h[0]);
  const V mask = encrypt_block<Rounds>(k.rk, L::byte_swap(j0));
  L::store(tag, L::x(L::byte_swap(x), mask));
}

// ---- The 128-bit counter ----------------------------------------------------

// Counter holds (iv + block) mod 2^128 as two 64-bit halves.
struct Counter {
  std::uint64_t hi, lo;

  Counter(const unsigned char* iv, std::uint64_t block) {
    std::uint64_t h = 0, l = 0;
    for (int i = 0; i < 8; ++i) h = h << 8 | iv[i];
    for (int i = 8; i < 16; ++i) l = l << 8 | iv[i];
    lo = l + block;
    hi = h + (lo < l);
  }
  V block() const { return L::byte_swap(_mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo))); }
  void advance(std::uint64_t n) {
    const std::uint64_t before = lo;
    lo += n;
    hi += lo < before;
  }
  // blocks_8 writes the next eight counter blocks and advances by eight.
  // Mostly only the last byte changes, and is added to in place; adding in
  // the 64-bit lanes is exact unless the low half wraps inside the batch;
  // that batch carries block by block.
  void blocks_8(V* b) {
    if ((lo & 0xFF) <= 0xFF - 7) {
      const V first = block();
      _Pragma("GCC unroll 8") for (int i = 0; i < 8; ++i) {
        b[i] = _mm_add_epi32(first, _mm_set_epi32(i << 24, 0, 0, 0));
      }
      advance(8);
    } else if (lo <= ~std::uint64_t{0} - 7) {
      V base = _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
      // Kept a vector: the compiler would otherwise redo the adds in
      // scalar registers and insert each result.
      __asm__("" : "+x"(base));
      _Pragma("GCC unroll 8") for (int i = 0; i < 8; ++i) {
        b[i] = L::byte_swap(_mm_add_epi64(base, _mm_set_epi64x(0, i)));
      }
      advance(8);
    } else {
      for (int i = 0; i < 8; ++i) {
        b[i] = block();
        advance(1);
      }
    }
  }
};

// ---- The stream loop --------------------------------------------------------
// Data block g of a call (bytes 16g .. 16g + 15 from |in|) meets keystream
// bytes r .. 15 of block j0 + g and 0 .. r - 1 of block j0 + g + 1, where
// j0 = offset / 16 and r = offset % 16. The loop keeps the last keystream
// block of each batch for the next one, so data blocks, GHASH blocks and
// stores all stay on the data's own 16-byte grid, in place or not.

// Joining two keystream blocks at byte r. With r = 0 the first one is used
// as it is.
struct KeystreamJoin {
  V low_mask, high_mask;
  explicit KeystreamJoin(unsigned r) {
    alignas(16) unsigned char lo[16], hi[16];
    for (unsigned i = 0; i < 16; ++i) {
      lo[i] = i + r < 16 ? static_cast<unsigned char>(i + r) : 0x80;
      hi[i] = i + r >= 16 ? static_cast<unsigned char>(i + r - 16) : 0x80;
    }
    low_mask = L::load(lo);
    high_mask = L::load(hi);
  }
  template <bool Aligned>
  V join(V first, V second) const {
    if (Aligned) return first;
    return _mm_or_si128(_mm_shuffle_epi8(first, low_mask), _mm_shuffle_epi8(second, high_mask));
  }
};

enum class Hash { kNone, kOutput, kInput };

// The loops below run a fixed number of times and are unrolled whole, so
// that the eight blocks of a batch stay in registers.
#define QVX_UNROLLED _Pragma("GCC unroll 16")

// The state of one pass that the batches carry forward.
template <int Rounds>
struct Pass {
  const Loaded<Rounds>& k;
  const KeystreamJoin joiner;
  Counter counter;
  V carried;  // the keystream block the next data block starts in
  V x = _mm_setzero_si128();  // GHASH so far
};

// batch transforms 128 bytes. With |Hashed|, the eight GHASH blocks at
// |hash_src| are multiplied in between the first AES rounds, so that AESENC
// and PCLMULQDQ keep their own execution ports busy at the same time.
template <int Rounds, bool Aligned, bool Hashed>
__attribute__((always_inline)) inline void batch(Pass<Rounds>& p, const unsigned char* hash_src,
                                                 const unsigned char* in, unsigned char* out) {
  const Loaded<Rounds>& k = p.k;
  V b[8];
  p.counter.blocks_8(b);
  QVX_UNROLLED for (int i = 0; i < 8; ++i) b[i] = L::x(b[i], k.rk[0]);
  Wide w;
  QVX_UNROLLED for (int r = 1; r < Rounds; ++r) {
    QVX_UNROLLED for (int i = 0; i < 8; ++i) b[i] = L::aesenc(b[i], k.rk[r]);
    if (Hashed && r <= 8) {
      const int i = r - 1;
      V c = L::byte_swap(L::load(hash_src + 16 * i));
      if (i == 0) c = L::x(c, p.x);
      multiply_add(w, c, k.h[7 - i]);
      // The sums stay in three registers: without this the compiler keeps
      // every product apart until the end and spills them.
      __asm__("" : "+x"(w.lo), "+x"(w.mid), "+x"(w.hi));
    }
  }
  if (Hashed) p.x = reduce(w);
  QVX_UNROLLED for (int i = 0; i < 8; ++i) b[i] = L::aesenclast(b[i], k.rk[Rounds]);

  L::store(out, L::x(L::load(in), p.joiner.template join<Aligned>(p.carried, b[0])));
  QVX_UNROLLED for (int i = 1; i < 8; ++i) {
    L::store(out + 16 * i, L::x(L::load(in + 16 * i), p.joiner.template join<Aligned>(b[i - 1], b[i])));
  }
  p.carried = b[7];
}

template <int Rounds, bool Aligned, Hash H>
V stream_pass(const Loaded<Rounds>& k, StreamPosition at, const unsigned char* in, std::size_t len,
              unsigned char* out) {
  Pass<Rounds> p{k, KeystreamJoin(static_cast<unsigned>(at.offset % 16)), Counter(at.iv, at.offset / 16), V{}};
  p.carried = encrypt_block<Rounds>(k.rk, p.counter.block());
  p.counter.advance(1);
  auto& counter = p.counter;
  auto& carried = p.carried;
  auto& x = p.x;
  const KeystreamJoin& joiner = p.joiner;

  std::size_t done = 0;
  // GHASH over the output lags one batch: each batch hashes the ciphertext
  // the previous one wrote.
  const unsigned char* pending = nullptr;
  if (H == Hash::kOutput && len >= 128) {
    batch<Rounds, Aligned, false>(p, nullptr, in, out);
    pending = out;
    done = 128;
  }
  for (; len - done >= 128; done += 128) {
    if (H == Hash::kNone) {
      batch<Rounds, Aligned, false>(p, nullptr, in + done, out + done);
    } else {
      batch<Rounds, Aligned, true>(p, H == Hash::kInput ? in + done : pending, in + done, out + done);
      pending = out + done;
    }
  }
  if (H == Hash::kOutput && pending != nullptr) x = ghash_8(k, x, pending);

  for (; len - done >= 16; done += 16) {
    const V fresh = encrypt_block<Rounds>(k.rk, counter.block());
    counter.advance(1);
    const V data = L::load(in + done);
    if (H == Hash::kInput) x = ghash_1(k, x, data);
    const V result = L::x(data, joiner.template join<Aligned>(carried, fresh));
    if (H == Hash::kOutput) x = ghash_1(k, x, result);
    L::store(out + done, result);
    carried = fresh;
  }

  if (done < len) {
    const std::size_t n = len - done;
    const V fresh = encrypt_block<Rounds>(k.rk, counter.block());
    alignas(16) unsigned char block[16] = {};
    std::memcpy(block, in + done, n);
    if (H == Hash::kInput) x = ghash_1(k, x, L::load(block));
    L::store(block, L::x(L::load(block), joiner.template join<Aligned>(carried, fresh)));
    std::memset(block + n, 0, 16 - n);
    if (H == Hash::kOutput) x = ghash_1(k, x, L::load(block));
    std::memcpy(out + done, block, n);
  }
  return x;
}

template <int Rounds, Hash H>
V stream(const EngineKey& key, StreamPosition at, const unsigned char* in, std::size_t len, unsigned char* out) {
  const Loaded<Rounds> k(key);
  return at.offset % 16 == 0 ? stream_pass<Rounds, true, H>(k, at, in, len, out)
                             : stream_pass<Rounds, false, H>(k, at, in, len, out);
}

template <int Rounds, Hash H>
void stream_and_tag(const EngineKey& key, StreamPosition at, const unsigned char* nonce, const unsigned char* in,
                    std::size_t len, unsigned char* out, unsigned char* tag) {
  const V x = stream<Rounds, H>(key, at, in, len, out);
  const Loaded<Rounds> k(key);
  tag_of(k, x, len, nonce, tag);
}

template <int Rounds>
void gmac_of(const EngineKey& key, const unsigned char* nonce, const unsigned char* data, std::size_t len,
             unsigned char* tag) {
  const Loaded<Rounds> k(key);
  V x = _mm_setzero_si128();
  std::size_t done = 0;
  for (; len - done >= 128; done += 128) x = ghash_8(k, x, data + done);
  for (; len - done >= 16; done += 16) x = ghash_1(k, x, L::load(data + done));
  if (done < len) x = ghash_tail(k, x, data + done, len - done);
  tag_of(k, x, len, nonce, tag);
}

// ---- Entry points -----------------------------------------------------------

void expand_key(const unsigned char* key, unsigned key_size, EngineKey* out) {
  V rk[15];
  int rounds;
  if (key_size == 32) {
    expand_256(key, rk);
    rounds = 14;
  } else {
    expand_128(key, rk);
    rounds = 10;
  }
  out->rounds = rounds;
  for (int r = 0; r <= rounds; ++r) L::store(out->round_keys[r], rk[r]);
  const V h = times_x(L::byte_swap(rounds == 14 ? encrypt_block<14>(rk, _mm_setzero_si128())
                                                : encrypt_block<10>(rk, _mm_setzero_si128())));
  V power = h;
  for (int i = 0; i < 8; ++i) {
    L::store(out->h_powers[i], power);
    power = multiply(power, h);
  }
  OPENSSL_cleanse(rk, sizeof rk);
}

void ctr(const EngineKey& key, StreamPosition at, const unsigned char* in, std::size_t len, unsigned char* out) {
  if (key.rounds == 14) {
    stream<14, Hash::kNone>(key, at, in, len, out);
  } else {
    stream<10, Hash::kNone>(key, at, in, len, out);
  }
}

void gmac(const EngineKey& key, const unsigned char* nonce, const unsigned char* data, std::size_t len,
          unsigned char* tag) {
  if (key.rounds == 14) {
    gmac_of<14>(key, nonce, data, len, tag);
  } else {
    gmac_of<10>(key, nonce, data, len, tag);
  }
}

// The fused passes: |H| says whether the output (encrypt) or the input
// (decrypt) is the ciphertext that is hashed.
template <Hash H>
void ctr_and_tag(const EngineKey& key, StreamPosition at, const unsigned char* nonce, const unsigned char* in,
                 std::size_t len, unsigned char* out, unsigned char* tag) {
  if (key.rounds == 14) {
    stream_and_tag<14, H>(key, at, nonce, in, len, out, tag);
  } else {
    stream_and_tag<10, H>(key, at, nonce, in, len, out, tag);
  }
}

constexpr TierFunctions kAesniPclmul{expand_key, ctr, gmac, ctr_and_tag<Hash::kOutput>, ctr_and_tag<Hash::kInput>};

}  // namespace

const TierFunctions* aesni_pclmul_functions() { return &kAesniPclmul; }

}  // namespace quorvantix::engine

#else

namespace quorvantix::engine {
const TierFunctions* aesni_pclmul_functions() { return nullptr; }
}  // namespace quorvantix::engine

#endif

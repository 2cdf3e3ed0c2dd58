// The AES kernels: T-table AES of one 16-byte block per thread, written once
// for the device and for the host backend.
//
// Block words. A block b[0..15] is handled as four native 32-bit words,
// word j = b[4j] | b[4j+1] << 8 | b[4j+2] << 16 | b[4j+3] << 24 (a plain load
// of the bytes in memory order). Round 1 reads the state in that byte order
// and round Nr writes it back in that order, while the middle rounds use the
// tables' big-endian words (row 0 in the top byte). Round keys 0 and Nr are
// stored byte-reversed (see AES::ExpandKey), so no data is ever byte-swapped.
#ifndef QUORVANTIX_AES_GPU_AES_KERNEL_H_
#define QUORVANTIX_AES_GPU_AES_KERNEL_H_

#include <cstdint>
#include <cstring>

#include "utils/src/counter_block.h"
#include "aes_gpu/gpu_runtime.h"
#include "aes_gpu/aes_tables.inc"
#include "utils/src/host_device.h"

#if defined(QUORVANTIX_GPU_BACKEND_CUDA)
#include "aes_gpu/cuda/cuda_launch.h"
#else
#include "aes_gpu/host/host_launch.h"
#endif

// Every loop of the round code has a constant trip count; unrolling it keeps
// the state in registers on both compilers.
#if defined(__CUDACC__)
#define QVX_UNROLL _Pragma("unroll")
#else
#define QVX_UNROLL _Pragma("GCC unroll 16")
#endif

namespace quorvantix::gpu {

// The device tables, initialised in the device image. The kernels read
// cTe0..cTe4; cTd0..cTd4 are part of the module for completeness. They are
// defined here, in the one unit that holds the kernels: without separate
// device compilation a device variable cannot be declared in one unit and
// defined in another.
QVX_DEVICE_DATA std::uint32_t cTe0[256] = {QVX_AES_TE0_VALUES};
QVX_DEVICE_DATA std::uint32_t cTe1[256] = {QVX_AES_TE1_VALUES};
QVX_DEVICE_DATA std::uint32_t cTe2[256] = {QVX_AES_TE2_VALUES};
QVX_DEVICE_DATA std::uint32_t cTe3[256] = {QVX_AES_TE3_VALUES};
QVX_DEVICE_DATA std::uint32_t cTe4[256] = {QVX_AES_TE4_VALUES};
QVX_DEVICE_DATA std::uint32_t cTd0[256] = {QVX_AES_TD0_VALUES};
QVX_DEVICE_DATA std::uint32_t cTd1[256] = {QVX_AES_TD1_VALUES};
QVX_DEVICE_DATA std::uint32_t cTd2[256] = {QVX_AES_TD2_VALUES};
QVX_DEVICE_DATA std::uint32_t cTd3[256] = {QVX_AES_TD3_VALUES};
QVX_DEVICE_DATA std::uint32_t cTd4[256] = {QVX_AES_TD4_VALUES};

QVX_HOST_DEVICE std::uint32_t byte_of(std::uint32_t w, int k) { return (w >> (8 * k)) & 0xFF; }

// Word j of the 16-byte block at |p|. The device does a 32-bit load (the
// buffers are 4-byte aligned); the host goes through memcpy, which compiles to
// the same load without breaking C++'s aliasing rules.
QVX_HOST_DEVICE std::uint32_t load_word(const void* p, std::uint64_t word) {
#if defined(__CUDA_ARCH__)
  return static_cast<const std::uint32_t*>(p)[word];
#else
  std::uint32_t w;
  std::memcpy(&w, static_cast<const unsigned char*>(p) + 4 * word, 4);
  return w;
#endif
}
QVX_HOST_DEVICE void store_word(void* p, std::uint64_t word, std::uint32_t w) {
#if defined(__CUDA_ARCH__)
  static_cast<std::uint32_t*>(p)[word] = w;
#else
  std::memcpy(static_cast<unsigned char*>(p) + 4 * word, &w, 4);
#endif
}

// encrypt_block encrypts state s[0..3] (block words) with Nr rounds of |rk|.
template <int Nr>
QVX_DEVICE void encrypt_block(std::uint32_t s[4], const std::uint32_t* rk) {
  std::uint32_t t[4], u[4];
  QVX_UNROLL
  for (int j = 0; j < 4; ++j) s[j] ^= rk[j];
  // Round 1 indexes the state in memory byte order.
  QVX_UNROLL
  for (int j = 0; j < 4; ++j) {
    t[j] = cTe0[byte_of(s[j], 0)] ^ cTe1[byte_of(s[(j + 1) & 3], 1)] ^
           cTe2[byte_of(s[(j + 2) & 3], 2)] ^ cTe3[byte_of(s[(j + 3) & 3], 3)] ^ rk[4 + j];
  }
QVX_UNROLL
  for (int r = 2; r < Nr; ++r) {
    QVX_UNROLL
    for (int j = 0; j < 4; ++j) {
      u[j] = cTe0[byte_of(t[j], 3)] ^ cTe1[byte_of(t[(j + 1) & 3], 2)] ^
             cTe2[byte_of(t[(j + 2) & 3], 1)] ^ cTe3[byte_of(t[(j + 3) & 3], 0)] ^ rk[4 * r + j];
    }
    QVX_UNROLL
    for (int j = 0; j < 4; ++j) t[j] = u[j];
  }
  // The final round assembles the bytes back in memory order.
  QVX_UNROLL
  for (int j = 0; j < 4; ++j) {
    s[j] = ((cTe4[byte_of(t[j], 3)] & 0x000000FFu) | (cTe4[byte_of(t[(j + 1) & 3], 2)] & 0x0000FF00u) |
            (cTe4[byte_of(t[(j + 2) & 3], 1)] & 0x00FF0000u) | (cTe4[byte_of(t[(j + 3) & 3], 0)] & 0xFF000000u)) ^
           rk[4 * Nr + j];
  }
}

// AES_encrypt encrypts blocks [0, n): load(i, state) provides block i and
// store(state, i) consumes its encryption. With the launch rule (one thread
// per block) the loop runs at most once per thread.
template <int Nr, class Load, class Store>
QVX_GLOBAL void AES_encrypt(Load load, Store store, const std::uint32_t* round_keys,
                            std::uint64_t n) {
  const std::uint64_t stride = grid_stride();
  for (std::uint64_t i = thread_index(); i < n; i += stride) {
    std::uint32_t state[4];
    load(i, state);
    encrypt_block<Nr>(state, round_keys);
    store(state, i);
  }
}

// counter_block_words sets |state| to the block words of (iv + i) mod 2^128.
QVX_HOST_DEVICE void counter_block_words(const unsigned char* iv, std::uint64_t i,
                                         std::uint32_t state[4]) {
  unsigned char counter[kAesBlockSize];
  add_to_counter_block(iv, i, counter);
  for (int j = 0; j < 4; ++j) {
    state[j] = counter[4 * j] | counter[4 * j + 1] << 8 | counter[4 * j + 2] << 16 |
               static_cast<std::uint32_t>(counter[4 * j + 3]) << 24;
  }
}

}  // namespace quorvantix::gpu

#endif  // QUORVANTIX_AES_GPU_AES_KERNEL_H_

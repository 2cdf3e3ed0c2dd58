// The GPU engine's AES class: one AES key for the GPU kernels, and launches of
// ECB and CTR work on data that already lies in device-accessible memory.
//
// This header and aes_block.h each define a class named AES; include one of
// them per source file. quorvantix.h includes neither.
#ifndef QUORVANTIX_AES_GPU_H_
#define QUORVANTIX_AES_GPU_H_

#include <cstdint>

#include "quorvantix/export.h"

// The CUDA runtime's stream handle, declared as the runtime declares it, so
// that this header needs no CUDA headers. A null handle is the default stream.
struct CUstream_st;
typedef struct CUstream_st* cudaStream_t;

// The host AES tables, with the values of the device tables of the kernels.
// Entries are native 32-bit words whose most significant byte is state row 0:
// Te0[x] = (2*S[x], S[x], S[x], 3*S[x]), Te1..Te3 are Te0 rotated right by 8,
// 16 and 24 bits, Te4[x] = S[x] in all four bytes; Td0..Td4 likewise for the
// inverse cipher (14, 9, 13, 11 times Si[x]; Si[x] in all bytes).
QVX_EXPORT extern std::uint32_t Te0[256];
QVX_EXPORT extern std::uint32_t Te1[256];
QVX_EXPORT extern std::uint32_t Te2[256];
QVX_EXPORT extern std::uint32_t Te3[256];
QVX_EXPORT extern std::uint32_t Te4[256];
QVX_EXPORT extern std::uint32_t Td0[256];
QVX_EXPORT extern std::uint32_t Td1[256];
QVX_EXPORT extern std::uint32_t Td2[256];
QVX_EXPORT extern std::uint32_t Td3[256];
QVX_EXPORT extern std::uint32_t Td4[256];

namespace quorvantix::gpu {

// AES holds a key schedule in host memory and in a 240-byte device buffer that
// it owns. The launch operations only queue work on a stream; destroying the
// object waits for work in flight before the buffer is released.
class QVX_EXPORT AES {
 public:
  // AES keys the object. |key_size| counts bytes (16, 24, 32) or bits (128,
  // 192, 256). Throws std::invalid_argument("Invalid AES key size: N") for any
  // other size, before anything is allocated, and std::runtime_error
  // ("AES: ...") when the device buffer cannot be allocated or filled.
  AES(const void* key, unsigned int key_size);
  ~AES();

  // A copy would share or double-free the device buffer.
  AES(const AES&) = delete;
  AES& operator=(const AES&) = delete;

  // makeKey re-keys the object, reusing its device buffer.
  void makeKey(const void* key, unsigned int key_size);

  // ExpandKeyBigEndian is the FIPS-197 key expansion into round_keys, every
  // word most significant byte first; sets rounds. |bits| is 128, 192 or 256.
  void ExpandKeyBigEndian(const unsigned char* key, unsigned int bits);
  // ExpandKey is ExpandKeyBigEndian with round keys 0 and rounds byte-reversed,
  // the layout the kernels read: those two are applied to words that hold the
  // block's bytes in memory order.
  void ExpandKey(const unsigned char* key, unsigned int bits);

  // encrypt_ecb ECB-encrypts |n| 16-byte blocks from |in| to |out| (device-
  // accessible, 4-byte aligned; in == out is allowed). Returns once queued.
  void encrypt_ecb(const void* in, void* out, unsigned long n, cudaStream_t stream) const;
  // encrypt is encrypt_ecb of one block.
  void encrypt(const void* in, void* out, cudaStream_t stream) const;
  // encrypt_ctr writes out block k = in block k XOR AES(IV + k mod 2^128), for
  // k < n, the counter big-endian over all 16 bytes. |iv| is 16 device-
  // accessible bytes of any alignment; |in| is only read.
  void encrypt_ctr(const void* iv, void* in, void* out, unsigned long n,
                   cudaStream_t stream) const;

  int rounds = 0;                        // 10, 12 or 14 once keyed
  std::uint32_t round_keys[60] = {};     // kernel layout; 4 * (rounds + 1) used
  std::uint32_t* device_round_keys = nullptr;  // 240 bytes of device memory
};

}  // namespace quorvantix::gpu

using quorvantix::gpu::AES;

#endif  // QUORVANTIX_AES_GPU_H_

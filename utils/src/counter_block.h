// Counter-block arithmetic of AES-CTR with a 128-bit big-endian counter,
// shared by the CPU streams and the GPU kernels.
#ifndef QUORVANTIX_UTILS_SRC_COUNTER_BLOCK_H_
#define QUORVANTIX_UTILS_SRC_COUNTER_BLOCK_H_

#include <cstdint>

#include "utils/src/host_device.h"

namespace quorvantix {

constexpr unsigned kAesBlockSize = 16;  // bytes

// add_to_counter_block writes (iv + blocks) mod 2^128 to |out|, both read as
// 16-byte big-endian numbers (byte 0 most significant). The carry is a whole
// 64-bit quantity, not one bit, so a large |blocks| flows into as many bytes as
// it needs; whatever is left after byte 0 is dropped. |out| may alias |iv|.
QVX_HOST_DEVICE void add_to_counter_block(const unsigned char* iv, std::uint64_t blocks,
                                 unsigned char* out) {
  // Adding the carry a byte at a time keeps every sum within 64 bits for any
  // |blocks|, including values near 2^64.
  std::uint64_t carry = blocks;
  for (int b = kAesBlockSize - 1; b >= 0; --b) {
    const unsigned sum = iv[b] + static_cast<unsigned>(carry & 0xFF);
    out[b] = static_cast<unsigned char>(sum);
    carry = (carry >> 8) + (sum >> 8);
  }
}

}  // namespace quorvantix

#endif  // QUORVANTIX_UTILS_SRC_COUNTER_BLOCK_H_

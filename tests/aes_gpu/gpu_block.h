#ifndef QUORVANTIX_TESTS_AES_GPU_GPU_BLOCK_H_
#define QUORVANTIX_TESTS_AES_GPU_GPU_BLOCK_H_

#include <vector>

namespace quorvantix::testing {

// gpu_encrypt_block encrypts one block with the GPU class AES::encrypt; empty
// where there is no device.
std::vector<unsigned char> gpu_encrypt_block(const std::vector<unsigned char>& key,
                                             const std::vector<unsigned char>& block);

}  // namespace quorvantix::testing

#endif  // QUORVANTIX_TESTS_AES_GPU_GPU_BLOCK_H_

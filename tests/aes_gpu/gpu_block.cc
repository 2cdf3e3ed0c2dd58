/*
 * Runs one block through AES::encrypt on device buffers and returns the 16-byte result; with no
 * device it returns an empty vector before any key or buffer is set up.
 */
#include "tests/aes_gpu/gpu_block.h"

#include "quorvantix/aes_gpu.h"
#include "tests/aes_gpu/gpu_test_support.h"

namespace quorvantix::testing {

std::vector<unsigned char> gpu_encrypt_block(const std::vector<unsigned char>& key,
                                             const std::vector<unsigned char>& block) {
  if (gpu::device_count(nullptr) == 0) return {};
  const AES aes(key.data(), static_cast<unsigned>(key.size()));
  TestBuffer in(block), out(16);
  aes.encrypt(in.get(), out.get(), /*stream=*/nullptr);
  return out.read();
}

}  // namespace quorvantix::testing

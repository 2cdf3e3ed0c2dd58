#include "quorvantix/ctr_gpu.h"

#include <cstdint>
#include <exception>

#include "aes_gpu/aes_launch.h"
#include "quorvantix/aes_gpu.h"
#include "quorvantix/ctr.h"

int ossl_is_partially_overlapping(const void* a, const void* b, unsigned long len) {
  // The difference modulo 2^64 is below len one way or the other exactly when
  // the regions share a byte.
  const auto diff = reinterpret_cast<std::uintptr_t>(a) - reinterpret_cast<std::uintptr_t>(b);
  return len > 0 && diff != 0 && (diff < len || diff > 0 - static_cast<std::uintptr_t>(len));
}

namespace {

bool ctr_gpu(const std::string& mode, const unsigned char* key, const unsigned char* iv,
             unsigned char* in, unsigned long len, unsigned char* out) {
  // The refusals come before anything is asked of the device.
  if (len % 16 != 0) return false;
  if (ossl_is_partially_overlapping(in, out, len)) return false;
  const unsigned key_size = mode == CTR_256 ? 32 : 16;
  try {
    AES aes(key, key_size);
    const auto launched = quorvantix::gpu::launch_ctr(aes, iv, in, out, len / 16, /*stream=*/nullptr);
    // The release waits for the kernel, so out is complete when it returns,
    // and it reports a kernel that failed while running.
    const auto released = quorvantix::gpu::release_schedule(aes);
    return launched.ok() && released.ok();
  } catch (const std::exception&) {
    return false;  // the device buffer could not be allocated or filled
  }
}

}  // namespace

bool ctr_encrypt_gpu(std::string mode, const unsigned char* key, const unsigned char* iv,
                     unsigned char* in, unsigned long len, unsigned char* out) {
  return ctr_gpu(mode, key, iv, in, len, out);
}

bool ctr_decrypt_gpu(std::string mode, const unsigned char* key, const unsigned char* iv,
                     unsigned char* in, unsigned long len, unsigned char* out) {
  return ctr_gpu(mode, key, iv, in, len, out);
}

// Test helpers for the GPU engine: device buffers through the engine's own
// runtime layer (host memory on the host backend, device memory on cuda), and
// a fixture that skips, with the reason, where there is no device.
#ifndef QUORVANTIX_TESTS_AES_GPU_GPU_TEST_SUPPORT_H_
#define QUORVANTIX_TESTS_AES_GPU_GPU_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "aes_gpu/gpu_runtime.h"

namespace quorvantix::testing {

using Bytes = std::vector<unsigned char>;

class DeviceBuffer {
 public:
  explicit DeviceBuffer(std::size_t bytes) : size_(bytes) {
    const auto status = gpu::device_alloc(&ptr_, bytes);
    if (!status.ok) ADD_FAILURE() << "device_alloc: " << status.error;
  }
  explicit DeviceBuffer(const Bytes& content) : DeviceBuffer(content.size()) { put(content); }
  ~DeviceBuffer() { gpu::release(ptr_); }
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;

  void put(const Bytes& content, std::size_t at = 0) {
    const auto status = gpu::upload(get() + at, content.data(), content.size());
    if (!status.ok) ADD_FAILURE() << "upload: " << status.error;
  }
  Bytes read(std::size_t at = 0, std::size_t n = SIZE_MAX) const {
    if (n == SIZE_MAX) n = size_ - at;
    Bytes out(n);
    const auto status = gpu::download(out.data(), get() + at, n);
    if (!status.ok) ADD_FAILURE() << "download: " << status.error;
    return out;
  }
  unsigned char* get() const { return static_cast<unsigned char*>(ptr_); }

 private:
  void* ptr_ = nullptr;
  std::size_t size_;
};

class GpuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (gpu::device_count(&why) == 0) GTEST_SKIP() << why;
  }
};

}  // namespace quorvantix::testing

#endif  // QUORVANTIX_TESTS_AES_GPU_GPU_TEST_SUPPORT_H_

// Test helpers for the GPU engine: device buffers through the engine's own
// runtime layer (host memory on the host backend, device memory on cuda), and
// a fixture that skips, with the reason, where there is no device.
#ifndef QUORVANTIX_TESTS_AES_GPU_GPU_TEST_SUPPORT_H_
#define QUORVANTIX_TESTS_AES_GPU_GPU_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "aes_gpu/device_buffer.h"
#include "aes_gpu/gpu_runtime.h"

namespace quorvantix::testing {

using Bytes = std::vector<unsigned char>;

// TestBuffer is a device buffer with its content given and read back in one
// call; an allocation or copy that fails is a test failure.
class TestBuffer {
 public:
  explicit TestBuffer(std::size_t bytes) {
    const auto status = buffer_.allocate(bytes);
    if (!status.ok()) ADD_FAILURE() << "device_alloc: " << status.text();
  }
  explicit TestBuffer(const Bytes& content) : TestBuffer(content.size()) { put(content); }

  void put(const Bytes& content, std::size_t at = 0) {
    const auto status = gpu::upload(get() + at, content.data(), content.size());
    if (!status.ok()) ADD_FAILURE() << "upload: " << status.text();
  }
  Bytes read(std::size_t at = 0, std::size_t n = SIZE_MAX) const {
    if (n == SIZE_MAX) n = buffer_.size() - at;
    Bytes out(n);
    const auto status = gpu::download(out.data(), get() + at, n);
    if (!status.ok()) ADD_FAILURE() << "download: " << status.text();
    return out;
  }
  unsigned char* get() const { return static_cast<unsigned char*>(buffer_.get()); }

 private:
  gpu::DeviceBuffer buffer_;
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

// DeviceBuffer owns one allocation of device memory made through the runtime
// layer, and releases it when it goes out of scope.
#ifndef QUORVANTIX_AES_GPU_DEVICE_BUFFER_H_
#define QUORVANTIX_AES_GPU_DEVICE_BUFFER_H_

#include <cstddef>
#include <utility>

#include "aes_gpu/gpu_runtime.h"

namespace quorvantix::gpu {

class DeviceBuffer {
 public:
  DeviceBuffer() = default;
  ~DeviceBuffer() { release(); }
  DeviceBuffer(DeviceBuffer&& other) noexcept
      : ptr_(std::exchange(other.ptr_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  DeviceBuffer& operator=(DeviceBuffer&& other) noexcept {
    if (this != &other) {
      release();
      ptr_ = std::exchange(other.ptr_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;

  // allocate replaces what the buffer holds with |bytes| of new device memory.
  Status allocate(std::size_t bytes) {
    release();
    void* ptr = nullptr;
    const Status status = device_alloc(&ptr, bytes);
    if (status.ok()) {
      ptr_ = ptr;
      size_ = bytes;
    }
    return status;
  }

  // release frees the memory now. It waits for the device work queued before
  // it, so its status also reports a kernel that failed while running.
  Status release() {
    if (ptr_ == nullptr) return Status::success();
    size_ = 0;
    return gpu::release(std::exchange(ptr_, nullptr));
  }

  void* get() const { return ptr_; }
  std::size_t size() const { return size_; }

 private:
  void* ptr_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace quorvantix::gpu

#endif  // QUORVANTIX_AES_GPU_DEVICE_BUFFER_H_

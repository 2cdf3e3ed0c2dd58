// Bytes of Python objects through the buffer protocol, without copies.
#ifndef QUORVANTIX_PYTHON_BUFFER_H_
#define QUORVANTIX_PYTHON_BUFFER_H_

#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>

namespace quorvantix_python {

// BufferView holds a C-contiguous view of an object's memory (bytes,
// bytearray, memoryview, numpy arrays, mmap ...) for its own lifetime; the
// exporter keeps the memory where it is until then, so the view may be used
// with the GIL released. The length is in bytes, whatever the item type.
class BufferView {
 public:
  enum class Access { kRead, kWrite };

  BufferView(pybind11::handle object, Access access, const char* name);
  ~BufferView() { PyBuffer_Release(&view_); }
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;

  unsigned char* data() const { return static_cast<unsigned char*>(view_.buf); }
  std::size_t size() const { return static_cast<std::size_t>(view_.len); }

 private:
  Py_buffer view_{};
};

// Reads |data| and writes |out|, or |data| itself when |out| is None: the
// pair of views an update works on. |out| must hold at least |extra| more
// bytes than |data| (and may be -16 shorter for chunk decryption).
class InOut {
 public:
  InOut(pybind11::handle data, pybind11::handle out, long extra);

  unsigned char* in() const { return in_.data(); }
  unsigned char* out() const { return out_ ? out_->data() : in_.data(); }
  std::size_t size() const { return in_.size(); }

 private:
  BufferView in_;
  std::unique_ptr<BufferView> out_;
};

}  // namespace quorvantix_python

#endif  // QUORVANTIX_PYTHON_BUFFER_H_

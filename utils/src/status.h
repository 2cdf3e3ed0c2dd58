// Status: the outcome of an internal step of the library, ok or the step
// that failed with the text the layer below gave (OpenSSL's step, the GPU
// runtime's error string). Public calls turn it into the result or the
// exception their contract names; it never leaves the library.
#ifndef QUORVANTIX_UTILS_SRC_STATUS_H_
#define QUORVANTIX_UTILS_SRC_STATUS_H_

#include <string>
#include <utility>

namespace quorvantix {

class Status {
 public:
  enum class Code {
    kOk,
    kCipherFetch,    // EVP_CIPHER_fetch found no cipher
    kCipherInit,     // EVP_*Init_ex2 refused the key or counter
    kKeystreamSkip,  // the update over the bytes before an offset failed
    kDevice,         // the GPU runtime (or its host stand-in) failed
  };

  Status() = default;
  static Status success() { return Status(); }
  static Status failure(Code code, std::string text = {}) { return Status(code, std::move(text)); }

  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  const std::string& text() const { return text_; }

 private:
  Status(Code code, std::string text) : code_(code), text_(std::move(text)) {}

  Code code_ = Code::kOk;
  std::string text_;
};

}  // namespace quorvantix

#endif  // QUORVANTIX_UTILS_SRC_STATUS_H_

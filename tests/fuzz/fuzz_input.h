// What every fuzz target shares: reading its input front to back (so seed
// files can be written by hand: a few fixed fields, then the real bytes), and
// the checks that turn a broken invariant into a finding.
#ifndef QUORVANTIX_TESTS_FUZZ_FUZZ_INPUT_H_
#define QUORVANTIX_TESTS_FUZZ_FUZZ_INPUT_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace fuzz {

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::size_t left() const { return size_ - used_; }

  // 0 once the input is used up.
  std::uint8_t byte() { return left() > 0 ? data_[used_++] : 0; }

  // Little-endian; the bytes past the end of the input count as zero.
  std::uint64_t u64() {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= std::uint64_t{byte()} << (8 * i);
    return value;
  }

  // Everything not read yet, in a heap buffer of exactly that size so that
  // AddressSanitizer sees any read past its end.
  std::vector<char> rest() {
    std::vector<char> bytes(data_ + used_, data_ + size_);
    used_ = size_;
    return bytes;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t used_ = 0;
};

[[noreturn]] inline void report_finding(const char* file, int line, const std::string& what) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what.c_str());
  std::abort();
}

template <class A, class B>
void check_equal(const A& a, const B& b, const char* a_text, const char* b_text, const char* file,
                 int line) {
  if (a == b) return;
  std::ostringstream what;
  what << a_text << " == " << b_text << " (" << a << " vs " << b << ")";
  report_finding(file, line, what.str());
}

}  // namespace fuzz

#define FUZZ_CHECK(condition) \
  ((condition) ? (void)0 : ::fuzz::report_finding(__FILE__, __LINE__, #condition))
#define FUZZ_CHECK_EQ(a, b) ::fuzz::check_equal((a), (b), #a, #b, __FILE__, __LINE__)

#endif  // QUORVANTIX_TESTS_FUZZ_FUZZ_INPUT_H_

// Header regions written by hand, and the check of a failure's message.
#ifndef QUORVANTIX_TESTS_SUPPORT_HEADER_REGION_H_
#define QUORVANTIX_TESTS_SUPPORT_HEADER_REGION_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace quorvantix::testing {

inline const std::string kHeaderMagic = "V3llumS3alF0rmat";

// header_region is the magic, |text| and a NUL, padded with zeros to |size|
// bytes when it is shorter.
inline std::string header_region(const std::string& text, std::size_t size) {
  std::string bytes = kHeaderMagic + text + std::string(1, '\0');
  bytes.resize(std::max(size, bytes.size()), '\0');
  return bytes;
}

// expect_runtime_error runs |f| and checks that it throws a
// std::runtime_error with exactly |message|.
template <class F>
void expect_runtime_error(const std::string& message, F&& f) {
  try {
    f();
    ADD_FAILURE() << "no exception; expected " << message;
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

}  // namespace quorvantix::testing

#endif  // QUORVANTIX_TESTS_SUPPORT_HEADER_REGION_H_

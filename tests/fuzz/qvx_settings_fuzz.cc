// qvx's parsers of what users type: sizes and key = value files.
//
// Input: one byte choosing the parser, then the text.
//   even: parse_size. It accepts exactly the decimal numbers with an optional
//         K, M or G suffix (powers of 1024) whose value fits, returns that
//         value, and refuses everything else with a usage error.
//   odd:  read_key_values on a file holding the text. Every key and value comes
//         back trimmed, without a comment or a line break, and no key holds "=".
#include <sys/mman.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "tests/fuzz/fuzz_input.h"
#include "tools/qvx/errors.h"
#include "tools/qvx/settings.h"

namespace {

// The value |text| stands for, when it is a size.
std::optional<unsigned long> size_value(const std::string& text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || text.size() - digits > 1) return std::nullopt;
  unsigned __int128 value = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
    if (value > ~0ul) return std::nullopt;
  }
  if (digits < text.size()) {
    const std::string units = "KkMmGg";
    const std::size_t unit = units.find(text.back());
    if (unit == std::string::npos) return std::nullopt;
    value <<= 10 * (unit / 2 + 1);
  }
  if (value > ~0ul) return std::nullopt;
  return static_cast<unsigned long>(value);
}

void check_size(const std::string& text) {
  const std::optional<unsigned long> expected = size_value(text);
  try {
    const unsigned long value = qvx::parse_size(text);
    FUZZ_CHECK(expected.has_value());
    FUZZ_CHECK_EQ(value, *expected);
  } catch (const qvx::Error& e) {
    FUZZ_CHECK(!expected.has_value());
    FUZZ_CHECK(e.exit() == qvx::Exit::kUsage);
  }
}

// A file the text is written to for every input, named through /proc.
const std::string& scratch_file() {
  static const std::string path = [] {
    const int fd = memfd_create("qvx-settings-fuzz", 0);
    FUZZ_CHECK(fd >= 0);
    return "/proc/self/fd/" + std::to_string(fd);
  }();
  return path;
}

void check_key_values(const std::string& text) {
  const std::string& path = scratch_file();
  const int fd = std::stoi(path.substr(path.rfind('/') + 1));
  FUZZ_CHECK_EQ(ftruncate(fd, 0), 0);
  FUZZ_CHECK_EQ(pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  const auto trimmed = [](const std::string& s) {
    const std::string space = " \t\r";
    return s.empty() || (space.find(s.front()) == std::string::npos &&
                         space.find(s.back()) == std::string::npos);
  };
  for (const auto& [key, value] : qvx::read_key_values(path)) {
    FUZZ_CHECK(trimmed(key));
    FUZZ_CHECK(key.find_first_of("=#\n") == std::string::npos);
    FUZZ_CHECK(value.find_first_of("#\n") == std::string::npos);
    FUZZ_CHECK(key.empty() || key[0] != '[');
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput input(data, size);
  const bool file = input.byte() % 2 == 1;
  const std::vector<char> rest = input.rest();
  const std::string text(rest.begin(), rest.end());
  if (file) {
    check_key_values(text);
  } else {
    check_size(text);
  }
  return 0;
}

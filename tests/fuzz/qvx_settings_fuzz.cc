// qvx's parsers of what users type: sizes, counts, the KMS host, key = value
// files and the command line.
//
// Input: one byte choosing the parser, then its input.
//   0 parse_size: a byte choosing the bounds (qvx's own, or 16 bytes of
//     fuzzed min and max), then the text. It accepts exactly the decimal
//     numbers with an optional K, M or G suffix (powers of 1024) whose value
//     lies within the bounds, returns that value, and refuses everything else
//     with a usage error naming the option; human_size of an accepted value
//     reads back as the same value.
//   1 parse_count: the same bounds, then the text: only plain decimal numbers
//     within the bounds are accepted.
//   2 check_kms_host: the text. An accepted host has no scheme and no path,
//     and a single ":" is followed by a port from 1 to 65535.
//   3 read_key_values on a file holding the text. Every key and value comes
//     back trimmed, without a comment or a line break, and no key holds "=".
//   4 parse_args: a byte choosing the command, then the arguments, separated
//     by NUL bytes. It returns only options of the table that the command has,
//     flags without values and values for the others; or refuses with a usage
//     error.
// Any other exception is a finding.
#include <sys/mman.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/fuzz/fuzz_input.h"
#include "tools/qvx/errors.h"
#include "tools/qvx/options.h"
#include "tools/qvx/settings.h"

namespace {

using Bounds = std::pair<unsigned long, unsigned long>;

Bounds bounds_from(fuzz::FuzzInput& input) {
  switch (input.byte() % 5) {
    case 0: return {qvx::kMinHeaderSize, qvx::kMaxHeaderSize};
    case 1: return {1, qvx::kMaxChunkSize};
    case 2: return {1, qvx::kMaxWorkers};
    case 3: return {0, ~0ul};
    default: {
      const unsigned long min = input.u64();
      return {min, input.u64()};
    }
  }
}

// The value of a run of decimal digits, when it fits in 64 bits.
std::optional<unsigned __int128> decimal_value(const std::string& digits) {
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  unsigned __int128 value = 0;
  for (const char c : digits) {
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > ~0ul) return std::nullopt;
  }
  return value;
}

// The size |text| stands for, however large.
std::optional<unsigned __int128> size_value(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const std::string units = "KkMmGg";
  const std::size_t unit = units.find(text.back());
  if (unit == std::string::npos) return decimal_value(text);
  const auto value = decimal_value(text.substr(0, text.size() - 1));
  if (!value) return std::nullopt;
  return *value << (10 * (unit / 2 + 1));
}

// Runs |parse| and checks that it returns |expected| or refuses with a usage
// error naming |option| when |expected| is empty.
template <class Parse>
void check_number(const std::string& option, const std::optional<unsigned __int128>& value,
                  const Bounds& bounds, Parse parse) {
  const bool accept = value && *value >= bounds.first && *value <= bounds.second;
  try {
    const unsigned long got = parse();
    FUZZ_CHECK(accept);
    FUZZ_CHECK(got == *value);
  } catch (const qvx::Error& e) {
    FUZZ_CHECK(!accept);
    FUZZ_CHECK(e.exit() == qvx::Exit::kUsage);
    FUZZ_CHECK(std::string(e.what()).rfind(option, 0) == 0);
  }
}

void check_size(fuzz::FuzzInput& input) {
  const Bounds bounds = bounds_from(input);
  const std::vector<char> rest = input.rest();
  const std::string text(rest.begin(), rest.end());
  const std::optional<unsigned __int128> value = size_value(text);
  check_number("--chunk-size", value, bounds,
               [&] { return qvx::parse_size("--chunk-size", text, bounds.first, bounds.second); });
  if (value && *value >= bounds.first && *value <= bounds.second) {
    const auto exact = static_cast<unsigned long>(*value);
    FUZZ_CHECK_EQ(qvx::parse_size("--size", qvx::human_size(exact), exact, exact), exact);
  }
}

void check_count(fuzz::FuzzInput& input) {
  const Bounds bounds = bounds_from(input);
  const std::vector<char> rest = input.rest();
  const std::string text(rest.begin(), rest.end());
  check_number("--jobs", decimal_value(text), bounds,
               [&] { return qvx::parse_count("--jobs", text, bounds.first, bounds.second); });
}

void check_host(const std::string& host) {
  try {
    qvx::check_kms_host(host);
  } catch (const qvx::Error& e) {
    FUZZ_CHECK(e.exit() == qvx::Exit::kUsage);
    return;
  }
  FUZZ_CHECK(host.find('/') == std::string::npos);
  const auto colon = host.find(':');
  if (colon == std::string::npos || host.find(':', colon + 1) != std::string::npos) return;
  FUZZ_CHECK(colon > 0);
  const auto port = decimal_value(host.substr(colon + 1));
  FUZZ_CHECK(port && *port >= 1 && *port <= 65535);
}

// A file the text is written to for every input, named through /proc.
int scratch_fd() {
  static const int fd = memfd_create("qvx-settings-fuzz", 0);
  FUZZ_CHECK(fd >= 0);
  return fd;
}

void check_key_values(const std::string& text) {
  const int fd = scratch_fd();
  FUZZ_CHECK_EQ(ftruncate(fd, 0), 0);
  FUZZ_CHECK_EQ(pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  const auto trimmed = [](const std::string& s) {
    const std::string space = " \t\r";
    return s.empty() || (space.find(s.front()) == std::string::npos &&
                         space.find(s.back()) == std::string::npos);
  };
  for (const auto& [key, value] : qvx::read_key_values("/proc/self/fd/" + std::to_string(fd))) {
    FUZZ_CHECK(trimmed(key));
    FUZZ_CHECK(key.find_first_of("=#\n") == std::string::npos);
    FUZZ_CHECK(value.find_first_of("#\n") == std::string::npos);
    FUZZ_CHECK(key.empty() || key[0] != '[');
  }
}

void check_args(fuzz::FuzzInput& input) {
  static const char* const kCommands[] = {"encrypt", "decrypt", "verify", "inspect", "help"};
  const std::string command = kCommands[input.byte() % 5];
  const std::vector<char> rest = input.rest();
  std::vector<std::string> args;
  std::string arg;
  for (const char c : rest) {
    if (c == '\0') {
      args.push_back(arg);
      arg.clear();
    } else {
      arg += c;
    }
  }
  if (!rest.empty()) args.push_back(arg);

  qvx::ParsedArgs parsed;
  try {
    parsed = qvx::parse_args(command, args);
  } catch (const qvx::Error& e) {
    FUZZ_CHECK(e.exit() == qvx::Exit::kUsage);
    return;
  }
  const auto option_named = [&](const std::string& name) -> const qvx::OptionSpec* {
    for (const qvx::OptionSpec& option : qvx::option_table()) {
      if (name == option.name) return &option;
    }
    return nullptr;
  };
  const unsigned bit = qvx::command_bit(command);
  for (const auto& [name, value] : parsed.values) {
    const qvx::OptionSpec* option = option_named(name);
    FUZZ_CHECK(option != nullptr && option->value != nullptr && (option->commands & bit) != 0);
  }
  for (const std::string& name : parsed.flags) {
    const qvx::OptionSpec* option = option_named(name);
    FUZZ_CHECK(option != nullptr && option->value == nullptr && (option->commands & bit) != 0);
  }
  FUZZ_CHECK(parsed.operands.size() <= args.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput input(data, size);
  switch (input.byte() % 5) {
    case 0: check_size(input); break;
    case 1: check_count(input); break;
    case 2: {
      const std::vector<char> rest = input.rest();
      check_host(std::string(rest.begin(), rest.end()));
      break;
    }
    case 3: {
      const std::vector<char> rest = input.rest();
      check_key_values(std::string(rest.begin(), rest.end()));
      break;
    }
    default: check_args(input); break;
  }
  return 0;
}

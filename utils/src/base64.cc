#include "quorvantix/base64.h"

#include <array>

namespace {

const std::string base64_chars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr char kFill = '=';
constexpr signed char kNotInAlphabet = -1;

// The 6-bit value of each byte, or kNotInAlphabet. A table rather than
// isalnum() keeps decoding independent of the caller's locale.
std::array<signed char, 256> make_decode_table() {
  std::array<signed char, 256> table;
  table.fill(kNotInAlphabet);
  for (std::size_t i = 0; i < base64_chars.size(); ++i) {
    table[static_cast<unsigned char>(base64_chars[i])] =
        static_cast<signed char>(i);
  }
  return table;
}

const std::array<signed char, 256> kDecodeTable = make_decode_table();

}  // namespace

std::string base64_encode(const std::vector<unsigned char>& bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);

  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned group = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    text += base64_chars[group >> 18];
    text += base64_chars[group >> 12 & 63];
    text += base64_chars[group >> 6 & 63];
    text += base64_chars[group & 63];
  }

  // A final group of one or two bytes is completed with zero bits and filled.
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    const unsigned group =
        bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
    text += base64_chars[group >> 18];
    text += base64_chars[group >> 12 & 63];
    text += rest == 2 ? base64_chars[group >> 6 & 63] : kFill;
    text += kFill;
  }
  return text;
}

std::vector<unsigned char> base64_decode(const std::string& text) {
  std::vector<unsigned char> bytes;
  bytes.reserve(text.size() / 4 * 3 + 2);

  unsigned group = 0;  // the pending characters' bits, 6 per character
  int pending = 0;
  for (const char c : text) {
    const signed char value = kDecodeTable[static_cast<unsigned char>(c)];
    if (value == kNotInAlphabet) break;  // "=" and every other stranger stop
    group = group << 6 | static_cast<unsigned>(value);
    if (++pending == 4) {
      bytes.push_back(static_cast<unsigned char>(group >> 16));
      bytes.push_back(static_cast<unsigned char>(group >> 8));
      bytes.push_back(static_cast<unsigned char>(group));
      group = 0;
      pending = 0;
    }
  }

  // The missing characters of a final group count as zero bits: two
  // characters give one byte, three give two, one gives none.
  if (pending >= 2) {
    group <<= 6 * (4 - pending);
    bytes.push_back(static_cast<unsigned char>(group >> 16));
    if (pending == 3) bytes.push_back(static_cast<unsigned char>(group >> 8));
  }
  return bytes;
}

// base64_decode on arbitrary text, and the encode/decode round trip.
//
// Input: one byte choosing the check, then the text or the bytes.
//   even: decode the rest as text. The result has exactly the length that the
//         leading run of alphabet characters gives (3 bytes per 4 characters,
//         1 or 2 for a trailing 2 or 3, none for a lone one), and encoding it
//         gives that run back, the unused low bits of a trailing partial group
//         cleared, followed by its fill.
//   odd:  encode the rest as bytes. The text is 4 * ceil(n / 3) alphabet
//         characters with 0 to 2 fill characters at its end only, and decoding
//         it gives the bytes back.
#include <string>
#include <vector>

#include "quorvantix/base64.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool in_alphabet(char c) { return kAlphabet.find(c) != std::string::npos && c != '\0'; }

void check_decode(const std::string& text) {
  std::size_t run = 0;
  while (run < text.size() && in_alphabet(text[run])) ++run;
  const std::vector<unsigned char> bytes = base64_decode(text);
  const std::size_t tail_bytes[] = {0, 0, 1, 2};
  FUZZ_CHECK_EQ(bytes.size(), run / 4 * 3 + tail_bytes[run % 4]);

  const std::string encoded = base64_encode(bytes);
  const std::size_t whole = run / 4 * 4;
  FUZZ_CHECK_EQ(encoded.substr(0, whole), text.substr(0, whole));
  const std::size_t tail = run % 4;
  if (tail < 2) {
    FUZZ_CHECK_EQ(encoded.size(), whole);
    return;
  }
  // A trailing group of 2 (or 3) characters carries 8 (or 16) bits; the
  // last character's other 4 (or 2) bits are dropped.
  FUZZ_CHECK_EQ(encoded.size(), whole + 4);
  FUZZ_CHECK_EQ(encoded.substr(whole, tail - 1), text.substr(whole, tail - 1));
  const unsigned dropped_mask = tail == 2 ? 0x0f : 0x03;
  const std::size_t last = kAlphabet.find(text[whole + tail - 1]);
  FUZZ_CHECK_EQ(encoded[whole + tail - 1], kAlphabet[last & ~dropped_mask]);
  FUZZ_CHECK_EQ(encoded.substr(whole + tail), std::string(4 - tail, '='));
}

void check_round_trip(const std::vector<unsigned char>& bytes) {
  const std::string text = base64_encode(bytes);
  FUZZ_CHECK_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
  const std::size_t fill = (3 - bytes.size() % 3) % 3;
  for (std::size_t i = 0; i < text.size(); ++i) {
    FUZZ_CHECK(i + fill < text.size() ? in_alphabet(text[i]) : text[i] == '=');
  }
  FUZZ_CHECK(base64_decode(text) == bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput input(data, size);
  const bool encode = input.byte() % 2 == 1;
  const std::vector<char> rest = input.rest();
  if (encode) {
    check_round_trip(std::vector<unsigned char>(rest.begin(), rest.end()));
  } else {
    check_decode(std::string(rest.begin(), rest.end()));
  }
  return 0;
}

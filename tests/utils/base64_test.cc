#include "quorvantix/base64.h"

#include <gtest/gtest.h>

#include <random>

#include "tests/support/file_test.h"
#include "tests/support/peer.h"

namespace {

using Bytes = std::vector<unsigned char>;

TEST(Base64, Rfc4648Vectors) {
  quorvantix::testing::for_each_record(
      "base64_vectors.txt", [](quorvantix::testing::FileTestRecord& r) {
        const Bytes bytes = r.hex("Bytes");
        const std::string text = r.text("Base64");
        EXPECT_EQ(base64_encode(bytes), text);
        EXPECT_EQ(base64_decode(text), bytes);
      });
}

TEST(Base64, EncodesFinalGroupsWithFill) {
  EXPECT_EQ(base64_encode({0x41, 0x42, 0x43}), "QUJD");
  EXPECT_EQ(base64_encode({0x41, 0x42}), "QUI=");
  EXPECT_EQ(base64_encode({0x41}), "QQ==");
  EXPECT_EQ(base64_encode({}), "");
  const std::string sixteen = base64_encode(Bytes(16, 0xFF));
  EXPECT_EQ(sixteen.size(), 24u);
  EXPECT_EQ(sixteen.substr(22), "==");
}

// The decoder never fails: it decodes the leading run of alphabet characters.
TEST(Base64, DecodesTheWellFormedPrefixOnly) {
  const struct {
    std::string text;
    Bytes bytes;
  } cases[] = {
      {"QUI", {0x41, 0x42}},             // no fill needed
      {"QUI=", {0x41, 0x42}},
      {"QQ", {0x41}},
      {"QR==", {0x41}},                  // unused low bits are not checked
      {"Q", {}},                         // one character gives no byte
      {"QUJDQ", {0x41, 0x42, 0x43}},     // ... nor after full groups
      {"QUJD=QUJD", {0x41, 0x42, 0x43}}, // nothing after a fill character
      {"QUJD====", {0x41, 0x42, 0x43}},  // the fill count is not checked
      {"QU JD", {0x41}},
      {"QU\nJD", {0x41}},
      {"QU-JD", {0x41}},
      {"QU_JD", {0x41}},
      {"=QUJD", {}},
      {"QUJD\x80QUJD", {0x41, 0x42, 0x43}},  // a byte above 0x7F stops too
      {"QUJD\xC3\xA9", {0x41, 0x42, 0x43}},
      {std::string("QU\0JD", 5), {0x41}},
      {"", {}},
      {"+/+/", {0xFB, 0xFF, 0xBF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("text \"" + c.text + "\"");
    EXPECT_EQ(base64_decode(c.text), c.bytes);
  }
}

TEST(Base64, AgreesWithAnIndependentEncoderAndRoundTrips) {
  std::mt19937 rng(4648);
  std::vector<Bytes> inputs;
  for (std::size_t n = 0; n < 200; ++n) {
    Bytes b(n % 67 + n / 67);
    for (auto& x : b) x = static_cast<unsigned char>(rng());
    inputs.push_back(b);
  }
  const auto expected = quorvantix::testing::peer_base64(inputs);
  ASSERT_EQ(expected.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::string text = base64_encode(inputs[i]);
    EXPECT_EQ(text, expected[i]);
    EXPECT_EQ(base64_decode(text), inputs[i]);
  }
}

}  // namespace

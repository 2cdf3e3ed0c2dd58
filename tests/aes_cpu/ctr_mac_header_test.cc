/*
 * Exercises CtrMacHeader in both directions: building a header from a mode, sizes and a KMS
 * handle, and parsing one from a stored region. The first tests pin the computed geometry and the
 * exact text, the next sends a written header through the parser and compares fields, and the rest
 * feed hand-made regions to the parser. The parser also needs the file's total size, because the
 * text stores neither plain length nor chunk count. Messages are compared word for word, so
 * rewording one breaks a test.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quorvantix/base64.h"
#include "quorvantix/ctr.h"
#include "quorvantix/ctr_mac.h"
#include "tests/support/header_region.h"
#include "tests/support/kms_fixture.h"

namespace {

using Bytes = std::vector<unsigned char>;
using nlohmann::json;
using CtrMacHeaderTest = quorvantix::testing::KmsSuite;

const std::string kMagic = "V3llumS3alF0rmat";
constexpr unsigned long kMiB16 = 16777216;

std::string region(const std::string& text, std::size_t size) {
  return quorvantix::testing::header_region(text, size);
}

using quorvantix::testing::expect_runtime_error;

TEST_F(CtrMacHeaderTest, ModesAndGeometryOfTheWriter) {
  // Mode matching is exact and case-sensitive. The other names listed, such as the lower-case
  // ctr-gmac-128 or the plain CTR-128, are not refused but fall back to the 256-bit mode.
  const struct {
    std::string argument, mode, cipher, mac;
    std::size_t key_size;
  } modes[] = {
      {"CTR-GMAC-128", "CTR-GMAC-128", "AES-128-CTR", "AES-128-GCM", 16},
      {"CTR-GMAC-256", "CTR-GMAC-256", "AES-256-CTR", "AES-256-GCM", 32},
      {"ctr-gmac-128", "CTR-GMAC-256", "AES-256-CTR", "AES-256-GCM", 32},
      {"CTR-128", "CTR-GMAC-256", "AES-256-CTR", "AES-256-GCM", 32},
      {"", "CTR-GMAC-256", "AES-256-CTR", "AES-256-GCM", 32},
  };
  for (const auto& m : modes) {
    const CtrMacHeader h(m.argument, 4096, kMiB16, 50000000, kms(), "");
    EXPECT_EQ(h.mode, m.mode) << m.argument;
    EXPECT_EQ(h.cipher_name, m.cipher);
    EXPECT_EQ(h.mac_cipher_name, m.mac);
    EXPECT_EQ(h.key_size, m.key_size);
    // The region and three tags are added to the plain bytes: 50000000 + 4096 + 3 * 16 = 50004144.
    // Chunk 0 shares its 16 MiB with the region and holds 16773104 plain bytes, chunk 1 holds
    // 16777200 and chunk 2 the remaining 16449696.
    EXPECT_EQ(h.cipher_total_size, 50004144u);
    EXPECT_EQ(h.chunk_count, 3u);
    EXPECT_EQ(h.plain_chunk_size, kMiB16 - 16);
  }
  const CtrMacHeader one_byte(CTR_GMAC_128, 4096, kMiB16, 1, kms(), "");
  EXPECT_EQ(one_byte.cipher_total_size, 4096u + 17);
  EXPECT_EQ(one_byte.chunk_count, 1u);
  const CtrMacHeader smallest_chunk(CTR_GMAC_128, 4096, 4096 + 17, 3, kms(), "");
  // Chunk 0 carries one plain byte, chunk 1 the other two and its tag.
  EXPECT_EQ(smallest_chunk.cipher_total_size, (4096u + 17) + 2 + 16);
  EXPECT_EQ(smallest_chunk.chunk_count, 2u);

  // The region and a tag take 4096 + 16 bytes of chunk 0, so a chunk size of 4112 leaves no plain
  // byte there.
  expect_runtime_error("CtrMacHeader: cipher_chunk_size is invalid",
                       [&] { CtrMacHeader(CTR_GMAC_128, 4096, 4096 + 16, 10, kms(), ""); });
  expect_runtime_error("CtrMacHeader: plain_total_size is invalid",
                       [&] { CtrMacHeader(CTR_GMAC_128, 4096, kMiB16, 0, kms(), ""); });
}

TEST_F(CtrMacHeaderTest, TextFormAndRegionLimits) {
  CtrMacHeader h("CTR-GMAC-256", 4096, kMiB16, 1000, kms(), "e");
  const std::string text = h.to_string();
  // The JSON keys come in alphabetical order with an indent of four. Timestamp, IV and wrapped key
  // are taken from h, since the test does not choose them.
  const std::string expected = kMagic + "{\n    \"cipher_chunk_size\": 16777216,\n    \"extra\": \"e\",\n" +
                               "    \"file_timestamp\": " + std::to_string(h.file_timestamp) +
                               ",\n    \"iv\": \"" + base64_encode(Bytes(h.iv, h.iv + 16)) +
                               "\",\n    \"meta_data_key\": \"" + h.meta_data_key +
                               "\",\n    \"mode\": \"CTR-GMAC-256\"\n}";
  EXPECT_EQ(text, expected);

  // A region of exactly the text and its NUL is accepted; one byte less not.
  const std::size_t needed = text.size() + 1;
  // needed was measured on h, so it fits this separate object only while its timestamp, IV and
  // wrapped key encode to the same lengths; a 16-byte IV takes 24 base64 characters.
  CtrMacHeader exact("CTR-GMAC-256", needed, kMiB16, 1000, kms(), "e");
  std::string bytes(needed, 'x');
  EXPECT_EQ(exact.to_bytes(bytes.data()), needed);
  expect_runtime_error("CtrMacHeader: header size is too large",
                       [&] { CtrMacHeader("CTR-GMAC-256", needed - 1, kMiB16, 1000, kms(), "e"); });
}

TEST_F(CtrMacHeaderTest, ParsedHeaderReproducesTheWriters) {
  // 16777200 - 4096 = 16773104 plain bytes fill chunk 0 to its last byte, just before a second
  // chunk appears. The newline in the extra text has to survive JSON escaping.
  for (const unsigned long plain : {1ul, 1000ul, 16777200ul - 4096, 50000000ul}) {
    CtrMacHeader written(CTR_GMAC_128, 4096, kMiB16, plain, kms(), "x\ny");
    std::string bytes(4096, '\0');
    written.to_bytes(bytes.data());
    const CtrMacHeader parsed(bytes.data(), 4096, written.cipher_total_size, kms());
    EXPECT_EQ(parsed.mode, written.mode);
    EXPECT_EQ(parsed.key_size, 16u);
    EXPECT_EQ(Bytes(parsed.key, parsed.key + 16), Bytes(written.key, written.key + 16));
    EXPECT_EQ(Bytes(parsed.iv, parsed.iv + 16), Bytes(written.iv, written.iv + 16));
    EXPECT_EQ(parsed.plain_total_size, plain);
    EXPECT_EQ(parsed.cipher_total_size, written.cipher_total_size);
    EXPECT_EQ(parsed.chunk_count, written.chunk_count);
    EXPECT_EQ(parsed.file_timestamp, written.file_timestamp);
    EXPECT_EQ(parsed.extra, "x\ny");
    EXPECT_EQ(parsed.header_size, 4096u);
    // The parser fills in the unwrapped key but leaves the wrapped form empty.
    EXPECT_TRUE(parsed.meta_data_key.empty());
  }
}

TEST_F(CtrMacHeaderTest, ParsingFailuresWithTheirMessages) {
  const std::string key32 = wrapped(Bytes(32, 2)), key16 = wrapped(Bytes(16, 1));
  const std::string iv = base64_encode(Bytes(16, 3));
  const std::string good = R"("meta_data_key": ")" + key32 + R"(", "iv": ")" + iv + R"(")";
  // The junk case also lacks an IV yet reports the key, so the key is unwrapped before the IV is
  // looked at. A region of 16 bytes is used up by the 16 characters of the magic. AAAA decodes to
  // 3 bytes instead of 16, and a chunk size of 4112 is filled by the region and one tag.
  const struct {
    std::string text;
    unsigned long header_size, total;
    std::string message;
  } cases[] = {
      {"{" + good + "}", 4096, 4096 + 16, "CtrMacHeader: cipher_total_size is invalid"},
      {"{" + good + "}", 16, 100, "CtrMacHeader: header size is too small"},
      {"[]", 4096, 5000, "CtrMacHeader: no meta_data_key in header"},
      {R"({"iv": ")" + iv + R"("})", 4096, 5000, "CtrMacHeader: no meta_data_key in header"},
      {R"({"meta_data_key": "junk"})", 4096, 5000, "CtrMacHeader: decrypt data key failed"},
      // A CtrHeader document reads as CTR-GMAC-256.
      {R"({"mode": "CTR-128", "meta_data_key": ")" + key16 + R"(", "iv": ")" + iv + R"("})", 4096, 5000,
       "CtrMacHeader: key size invalid: 16"},
      {R"({"meta_data_key": ")" + key32 + R"("})", 4096, 5000, "CtrMacHeader: no iv in header"},
      {R"({"meta_data_key": ")" + key32 + R"(", "iv": "AAAA"})", 4096, 5000, "CtrMacHeader: iv size invalid"},
      {"{" + good + R"(, "cipher_chunk_size": 4112})", 4096, 5000, "CtrMacHeader: cipher_chunk_size is invalid"},
      // Without a chunk size the default 16 MiB leaves no room after a 16 MiB region.
      {"{" + good + "}", 16777200, 16777300, "CtrMacHeader: cipher_chunk_size is invalid"},
      // A last chunk of 16 bytes or fewer holds no ciphertext.
      {"{" + good + R"(, "cipher_chunk_size": 8192})", 4096, 8192 + 16, "CtrMacHeader: cipher_total_size is invalid"},
      {"{" + good + R"(, "cipher_chunk_size": 8192})", 4096, 8192 + 1, "CtrMacHeader: cipher_total_size is invalid"},
  };
  for (const auto& c : cases) {
    const std::string bytes = region(c.text, c.header_size);
    expect_runtime_error(c.message, [&] { CtrMacHeader(bytes.data(), c.header_size, c.total, kms()); });
  }
  const std::string bad_magic = "v" + region("{" + good + "}", 4096).substr(1);
  expect_runtime_error("CtrMacHeader: magic number does not match",
                       [&] { CtrMacHeader(bad_magic.data(), 4096, 5000, kms()); });

  const std::string chunk_size_text = region("{" + good + R"(, "cipher_chunk_size": "big"})", 4096);
  // A field of the wrong JSON type surfaces as the library's own type_error, which is not a
  // runtime_error, so a caller catching only the latter would miss it.
  try {
    CtrMacHeader(chunk_size_text.data(), 4096, 5000, kms());
    ADD_FAILURE();
  } catch (const json::type_error& e) {
    EXPECT_STREQ(e.what(), "[json.exception.type_error.302] type must be number, but is string");
  }
  const std::string not_json = region("{", 4096);
  EXPECT_THROW(CtrMacHeader(not_json.data(), 4096, 5000, kms()), json::parse_error);

  // Lenient where the format is: the default chunk size, the 256-bit mode
  // for a CtrHeader document with a 32-byte key, the last chunk boundary.
  const std::string defaults = region(R"({"mode": "CTR-256", )" + good + "}", 4096);
  // The 17 bytes after the region are one ciphertext byte and its tag, the smallest total that
  // parses with this region. A missing file_timestamp reads as 0.
  const CtrMacHeader h(defaults.data(), 4096, 4096 + 17, kms());
  EXPECT_EQ(h.cipher_chunk_size, kMiB16);
  EXPECT_EQ(h.mode, "CTR-GMAC-256");
  EXPECT_EQ(h.plain_total_size, 1u);
  EXPECT_EQ(h.file_timestamp, 0u);
}

// The parser never reads beyond the header_size bytes it is given: a region
// without a NUL ends the text at the region's end.
TEST_F(CtrMacHeaderTest, ReadsNoFurtherThanTheRegion) {
  const std::string key32 = wrapped(Bytes(32, 2));
  const std::string text = kMagic + R"({"meta_data_key": ")" + key32 + R"(", "iv": ")" +
                           base64_encode(Bytes(16, 3)) + R"("})";
  // The buffer has just the text's length, so a read past the region would leave the allocation.
  // The 100 bytes beyond it exist only in the total and form one short chunk, giving 84 plain
  // bytes.
  std::vector<char> exact(text.begin(), text.end());  // no NUL, nothing after it
  const CtrMacHeader h(exact.data(), exact.size(), exact.size() + 100, kms());
  EXPECT_EQ(h.plain_total_size, 100u - 16);
}

}  // namespace

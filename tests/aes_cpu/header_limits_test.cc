// Hostile sizes and numbers in headers and in the geometry: every value that
// no real file can have is refused or answered with -1, never computed with
// a wrapped or undefined result.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quorvantix/base64.h"
#include "quorvantix/ctr.h"
#include "quorvantix/ctr_mac.h"
#include "tests/support/header_region.h"
#include "tests/support/kms_fixture.h"

namespace {

using Bytes = std::vector<unsigned char>;
using HeaderLimitsTest = quorvantix::testing::KmsSuite;

constexpr std::uint64_t kMaxU64 = ~std::uint64_t{0};
constexpr std::uint64_t kMaxFile = (std::uint64_t{1} << 63) - 1;  // the largest off_t

std::string region(const std::string& text, std::size_t size) {
  return quorvantix::testing::header_region(text, size);
}

using quorvantix::testing::expect_runtime_error;

class HeaderNumbersTest : public HeaderLimitsTest {
 protected:
  // A document with a good key and IV for either header class plus |more|.
  static std::string document(std::size_t key_size, const std::string& more) {
    return R"({"meta_data_key": ")" + wrapped(Bytes(key_size, 2)) + R"(", "iv": ")" +
           base64_encode(Bytes(16, 3)) + "\"" + more + "}";
  }
};

// A number that is not an unsigned 64-bit integer (a fraction, a negative,
// anything from 2^64 on, which the JSON library holds as a double) is
// refused by name, not converted.
TEST_F(HeaderNumbersTest, ChunkSizeAndTimestampMustBeUnsignedIntegers) {
  const char* not_unsigned[] = {"8192.5", "8192.0", "-8192", "1e300", "18446744073709551616", "-0.0"};
  for (const char* value : not_unsigned) {
    SCOPED_TRACE(value);
    const std::string chunk = region(document(32, std::string(R"(, "cipher_chunk_size": )") + value), 4096);
    expect_runtime_error("CtrMacHeader: cipher_chunk_size is invalid",
                         [&] { CtrMacHeader(chunk.data(), 4096, 100000, kms()); });
    const std::string mac_time = region(document(32, std::string(R"(, "file_timestamp": )") + value), 4096);
    expect_runtime_error("CtrMacHeader: file_timestamp is invalid",
                         [&] { CtrMacHeader(mac_time.data(), 4096, 100000, kms()); });
    const std::string ctr_time = region(document(16, std::string(R"(, "file_timestamp": )") + value), 4096);
    expect_runtime_error("CtrHeader: file_timestamp is invalid",
                         [&] { CtrHeader(ctr_time.data(), ctr_time.size(), kms()); });
  }
  // The whole unsigned range is a timestamp.
  const std::string largest = region(document(16, R"(, "file_timestamp": 18446744073709551615)"), 4096);
  EXPECT_EQ(CtrHeader(largest.data(), largest.size(), kms()).file_timestamp, kMaxU64);
  const std::string largest_chunk = region(document(32, R"(, "cipher_chunk_size": 18446744073709551615)"), 4096);
  const CtrMacHeader one_chunk(largest_chunk.data(), 4096, 100000, kms());
  EXPECT_EQ(one_chunk.chunk_count, 1u);
  EXPECT_EQ(one_chunk.plain_total_size, 100000u - 4096 - 16);
}

// The writer refuses a plaintext whose file would not fit in 63 bits.
// With H = 4,096 and C = 2^20 (P = 2^20 - 16), a file of k whole chunks is
// k * 2^20 bytes, so 2^43 chunks make 2^63 bytes. A last chunk one byte
// short (P - 1 plain bytes) gives T = 2^63 - 1, the largest file: its plain
// size is 2^43 * P - 1 - H.
TEST_F(HeaderLimitsTest, WriterRefusesFilesBeyond63Bits) {
  const std::uint64_t C = 1 << 20, P = C - 16, H = 4096;
  const std::uint64_t largest_plain = (std::uint64_t{1} << 43) * P - 1 - H;
  const CtrMacHeader largest(CTR_GMAC_128, H, C, largest_plain, kms(), "");
  EXPECT_EQ(largest.cipher_total_size, kMaxFile);
  EXPECT_EQ(largest.chunk_count, std::uint64_t{1} << 43);
  for (const std::uint64_t plain : {largest_plain + 1, kMaxFile, kMaxU64 - H, kMaxU64}) {
    SCOPED_TRACE(plain);
    expect_runtime_error("CtrMacHeader: plain_total_size is invalid",
                         [&] { CtrMacHeader(CTR_GMAC_128, H, C, plain, kms(), ""); });
  }
  // H + 16 must not wrap to a small number.
  expect_runtime_error("CtrMacHeader: cipher_chunk_size is invalid",
                       [&] { CtrMacHeader(CTR_GMAC_128, kMaxU64 - 10, kMaxU64, 10, kms(), ""); });
}

TEST_F(HeaderNumbersTest, ParserRefusesSizesNoFileHas) {
  const std::string text = document(32, R"(, "cipher_chunk_size": 8192)");
  const std::string bytes = region(text, 4096);
  // H + 16 must not wrap: no such region fits in a file.
  for (const std::uint64_t header_size : {kMaxU64 - 15, kMaxU64 - 8, kMaxU64}) {
    expect_runtime_error("CtrMacHeader: cipher_total_size is invalid",
                         [&] { CtrMacHeader(bytes.data(), header_size, 100000, kms()); });
  }
  for (const std::uint64_t total : {kMaxFile + 1, kMaxU64 - 1, kMaxU64}) {
    expect_runtime_error("CtrMacHeader: cipher_total_size is invalid",
                         [&] { CtrMacHeader(bytes.data(), 4096, total, kms()); });
  }
  // The largest file is read: 2^63 - 1 = 2^50 whole chunks of 8,192 bytes
  // less one byte, the last chunk then holding 8,192 - 17 plain bytes.
  const CtrMacHeader largest(bytes.data(), 4096, kMaxFile, kms());
  EXPECT_EQ(largest.chunk_count, std::uint64_t{1} << 50);
  EXPECT_EQ(largest.plain_total_size, (std::uint64_t{1} << 50) * (8192 - 16) - 4096 - 1);
}

// Members set by hand to values no constructor makes: the geometry answers
// -1 or false and never divides by zero or wraps.
TEST(ChunkGeometryLimits, DegenerateMembersGiveNoAnswer) {
  CtrMacHeader zero;
  zero.cipher_chunk_size = 0;
  zero.plain_chunk_size = 0;
  zero.cipher_total_size = 100;
  zero.plain_total_size = 50;
  zero.chunk_count = 1;
  CtrMacHeader empty;  // as constructed: no file at all
  CtrMacHeader huge_region;
  huge_region.header_size = kMaxU64 - 1;
  huge_region.cipher_total_size = 100;
  huge_region.plain_total_size = 50;
  huge_region.chunk_count = 1;
  for (CtrMacHeader* h : {&zero, &empty, &huge_region}) {
    unsigned long out = 77, end = 77;
    for (const unsigned long offset : {0ul, 5ul, 60ul, 99ul}) {
      SCOPED_TRACE(offset);
      EXPECT_EQ(h->cipher_to_plain_offset(offset, out), -1);
      EXPECT_EQ(h->plain_to_cipher_offset(offset, out), -1);
      EXPECT_FALSE(h->valid_plain_start_offset(offset));
      EXPECT_FALSE(h->valid_cipher_start_offset(offset));
      EXPECT_EQ(h->plain_chunk_id(offset, out), -1);
      EXPECT_EQ(h->cipher_chunk_id(offset, out), -1);
    }
    EXPECT_EQ(out, 77u);
    EXPECT_EQ(h->plain_start_offset(0, out), -1);
    EXPECT_EQ(h->cipher_start_offset(0, out), -1);
    EXPECT_EQ(h->cipher_partition(1, 0, out), -1);
    EXPECT_EQ(h->plain_partition(1, 0, out), -1);
    EXPECT_EQ(out, 77u);
    EXPECT_EQ(h->plain_chunk_range(0, out, end), -1);
    EXPECT_EQ(out, h->plain_total_size);
  }
}

// A file of 2^64 - 2^61 bytes in chunks of 2^62 (hand-set; the parser
// refuses it): parts past the last chunk begin at the total, never at a
// wrapped 4 * 2^62.
TEST(ChunkGeometryLimits, PartitionsDoNotWrap) {
  CtrMacHeader h;
  h.header_size = 4096;
  h.cipher_chunk_size = std::uint64_t{1} << 62;
  h.plain_chunk_size = h.cipher_chunk_size - 16;
  h.cipher_total_size = kMaxU64 - (std::uint64_t{1} << 61) + 1;
  h.chunk_count = 4;
  h.plain_total_size = h.cipher_total_size - 4096 - 4 * 16;
  unsigned long start = 0;
  ASSERT_EQ(h.cipher_partition(5, 4, start), 0);
  EXPECT_EQ(start, h.cipher_total_size);
  ASSERT_EQ(h.plain_partition(5, 4, start), 0);
  EXPECT_EQ(start, h.plain_total_size);
  ASSERT_EQ(h.cipher_partition(5, 3, start), 0);
  EXPECT_EQ(start, 3 * h.cipher_chunk_size);
}

// About 75,000 levels of nesting in 150 KB: parsed without copying or
// recursing, ignored as an unknown member, refused as the "extra" text.
TEST_F(HeaderNumbersTest, DeeplyNestedDocumentsParse) {
  const std::string nested = std::string(75000, '[') + std::string(75000, ']');
  const std::string ignored = region(document(32, R"(, "unknown": )" + nested), 262144);
  EXPECT_EQ(CtrMacHeader(ignored.data(), 262144, 300000, kms()).cipher_chunk_size, 16777216u);
  const std::string ctr_ignored = region(document(16, R"(, "unknown": )" + nested), 262144);
  EXPECT_EQ(CtrHeader(ctr_ignored.data(), ctr_ignored.size(), kms()).key_size, 16u);
  const std::string as_extra = region(document(32, R"(, "extra": )" + nested), 262144);
  EXPECT_THROW(CtrMacHeader(as_extra.data(), 262144, 300000, kms()), nlohmann::json::type_error);
}

}  // namespace

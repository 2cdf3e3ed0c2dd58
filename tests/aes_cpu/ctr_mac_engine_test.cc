// The chunk encrypter and decrypter on every CPU engine tier this machine
// has, against the EVP tier: the same files, byte for byte, from chunk
// starts on and off the 16-byte grid, with counters that carry across 2^64
// and wrap at 2^128; and refusals that leave the output as it was.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "aes_cpu/src/engine/tier.h"
#include "aes_cpu/src/mac_fault_injection.h"
#include "quorvantix/cpu_engine.h"
#include "quorvantix/ctr.h"
#include "quorvantix/ctr_mac.h"
#include "tests/support/kms_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using Bytes = std::vector<unsigned char>;
using quorvantix::engine::EngineTier;
using quorvantix::testing::LogCapture;

Bytes random_bytes(std::mt19937& rng, std::size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<unsigned char>(rng());
  return b;
}

// A buffer |n| bytes long that starts |misalign| bytes past a 16-byte
// boundary.
class Placed {
 public:
  Placed(std::size_t n, std::size_t misalign, unsigned char fill) : space_(n + 32, fill) {
    data_ = space_.data() + (16 - reinterpret_cast<std::uintptr_t>(space_.data()) % 16) % 16 + misalign;
    size_ = n;
  }
  unsigned char* data() { return data_; }
  Bytes bytes() const { return Bytes(data_, data_ + size_); }

 private:
  Bytes space_;
  unsigned char* data_;
  std::size_t size_;
};

// ForcedTier runs the enclosed code with chunk objects on one tier.
class ForcedTier {
 public:
  explicit ForcedTier(EngineTier tier) { EXPECT_EQ(quorvantix::engine::force_tier(tier), ""); }
  ~ForcedTier() { quorvantix::engine::clear_forced_tier(); }
};

class ChunkTierTest : public quorvantix::testing::KmsSuite, public ::testing::WithParamInterface<EngineTier> {
 protected:
  void SetUp() override {
    KmsSuite::SetUp();
    const std::string missing = quorvantix::engine::missing_features(GetParam());
    if (!missing.empty()) GTEST_SKIP() << "this CPU lacks " << missing;
  }

  // encrypt_file writes every chunk with one encrypter from plain offset 0,
  // each chunk from an input placed |misalign| bytes off the grid, in place
  // when |in_place|.
  static Bytes encrypt_file(EngineTier tier, CtrMacHeader header, const Bytes& plain, std::size_t misalign,
                            bool in_place) {
    const ForcedTier forced(tier);
    Bytes file(header.cipher_total_size, 0);
    CtrMacEncrypter encrypter(header, 0);
    unsigned long pb, pe, cb, ce, written = 0;
    while (encrypter.next_plain_chunk(pb, pe) == 0) {
      encrypter.next_cipher_chunk(cb, ce);
      Placed in(ce - cb, misalign, 0), separate(ce - cb, misalign + 3, 0);
      std::copy(plain.begin() + pb, plain.begin() + pe, in.data());
      unsigned char* out = in_place ? in.data() : separate.data();
      EXPECT_EQ(encrypter.encrypt_chunk_update(in.data(), pe - pb, out, &written), 1);
      std::copy(out, out + written, file.begin() + cb);
    }
    return file;
  }

  static Bytes decrypt_file(EngineTier tier, const CtrMacHeader& header, const Bytes& file, std::size_t misalign,
                            bool in_place) {
    const ForcedTier forced(tier);
    CtrMacDecrypter decrypter(header, header.header_size);
    Bytes plain;
    unsigned long cb, ce, written = 0;
    while (decrypter.next_cipher_chunk(cb, ce) == 0) {
      Placed in(ce - cb, misalign, 0), separate(ce - cb, misalign + 5, 0);
      std::copy(file.begin() + cb, file.begin() + ce, in.data());
      unsigned char* out = in_place ? in.data() : separate.data();
      if (decrypter.decrypt_chunk_update(in.data(), ce - cb, out, &written) != 1) return {};
      plain.insert(plain.end(), out, out + written);
    }
    return plain;
  }

  // made_by_kms asks the KMS once per mode and geometry; a file that fits in
  // its first chunk gets its totals from the single-chunk layout instead:
  // T = H + L + 16, one chunk.
  static CtrMacHeader made_by_kms(const std::string& mode, unsigned long header_size, unsigned long chunk,
                                  unsigned long plain_size) {
    if (plain_size > chunk - 16 - header_size) return CtrMacHeader(mode, header_size, chunk, plain_size, kms(), "");
    static std::map<std::string, CtrMacHeader> made;
    const std::string id = mode + "/" + std::to_string(header_size) + "/" + std::to_string(chunk);
    if (made.count(id) == 0) made.emplace(id, CtrMacHeader(mode, header_size, chunk, 1, kms(), ""));
    CtrMacHeader header = made.at(id);
    header.plain_total_size = plain_size;
    header.cipher_total_size = header_size + plain_size + 16;
    header.chunk_count = 1;
    return header;
  }

  // A header whose IV ends |blocks_short| blocks before 2^64 (0: random;
  // 256 and above: all-0xFF).
  static CtrMacHeader header_for(const std::string& mode, unsigned long header_size, unsigned long chunk,
                                 unsigned long plain_size, unsigned blocks_short, std::mt19937& rng) {
    CtrMacHeader header = made_by_kms(mode, header_size, chunk, plain_size);
    if (blocks_short >= 256) {
      std::fill(std::begin(header.iv), std::end(header.iv), 0xFF);
    } else if (blocks_short > 0) {
      for (int i = 8; i < 16; ++i) header.iv[i] = 0xFF;
      header.iv[15] = static_cast<unsigned char>(0x100 - blocks_short);
    }
    const Bytes key = random_bytes(rng, header.key_size);
    std::copy(key.begin(), key.end(), header.key);
    return header;
  }
};

// Files of 1 byte to a few batches + 15 in one chunk, and of several chunks
// (the second starting on and off the grid), from each tier, written and
// read in place and out of place on unaligned buffers, against the EVP
// tier and CtrEncrypter.
TEST_P(ChunkTierTest, SameFilesAsTheEvpTier) {
  std::mt19937 rng(21);
  struct Shape {
    unsigned long header_size, chunk, plain_size;
  };
  std::vector<Shape> shapes;
  for (unsigned long len = 1; len <= 3 * 128 + 15; len += (len < 48 ? 1 : 13)) shapes.push_back({4096, 8192, len});
  for (const unsigned long header_size : {4096ul, 4100ul}) {
    shapes.push_back({header_size, 4608, 5 * 4592 + 77});
    shapes.push_back({header_size, 65536, 3 * 65520 + 1});
  }
  const unsigned iv_kinds[] = {0, 1, 3, 9, 256};
  std::size_t n = 0;
  for (const Shape& shape : shapes) {
    for (const std::string mode : {"CTR-GMAC-128", "CTR-GMAC-256"}) {
      const unsigned blocks_short = iv_kinds[n % std::size(iv_kinds)];
      const std::size_t misalign = n % 5;
      const bool in_place = n % 2 == 0;
      ++n;
      SCOPED_TRACE(mode + ", header " + std::to_string(shape.header_size) + ", chunk " + std::to_string(shape.chunk) +
                   ", " + std::to_string(shape.plain_size) + " bytes, IV " + std::to_string(blocks_short) +
                   " blocks short of 2^64, misaligned by " + std::to_string(misalign) +
                   (in_place ? ", in place" : ", out of place"));
      const CtrMacHeader header =
          header_for(mode, shape.header_size, shape.chunk, shape.plain_size, blocks_short, rng);
      const Bytes plain = random_bytes(rng, shape.plain_size);
      const Bytes by_evp = encrypt_file(EngineTier::kEvp, header, plain, 0, false);
      const Bytes by_tier = encrypt_file(GetParam(), header, plain, misalign, in_place);
      ASSERT_EQ(by_tier, by_evp);
      EXPECT_EQ(decrypt_file(GetParam(), header, by_evp, misalign, !in_place), plain);
      EXPECT_EQ(decrypt_file(EngineTier::kEvp, header, by_tier, 0, in_place), plain);

      // The ciphertext areas are CtrEncrypter's stream.
      if (shape.chunk == 4608) {
        Bytes stream = plain, areas;
        CtrEncrypter ctr(mode == "CTR-GMAC-128" ? CTR_128 : CTR_256, header.key, header.iv, 0);
        ASSERT_EQ(ctr.encrypt_update(stream.data(), stream.size(), stream.data()), 1);
        for (unsigned long k = 0; k < header.chunk_count; ++k) {
          unsigned long cb, ce;
          CtrMacHeader(header).cipher_chunk_range(k, cb, ce);
          areas.insert(areas.end(), by_tier.begin() + cb, by_tier.begin() + ce - 16);
        }
        EXPECT_EQ(areas, stream);
      }
    }
  }
}

// A wrong tag, or a MAC failure from the test hook, refuses the chunk: out
// of place |out| is not written; in place the buffer again holds the stored
// chunk. The intact chunk is accepted afterwards.
TEST_P(ChunkTierTest, RefusedChunksLeaveTheOutputAsItWas) {
  std::mt19937 rng(22);
  const unsigned long chunk = 4608;
  for (const unsigned long header_size : {4096ul, 4100ul}) {
    const CtrMacHeader header = header_for("CTR-GMAC-256", header_size, chunk, 3 * 4592, 2, rng);
    const Bytes plain = random_bytes(rng, 3 * 4592);
    const Bytes file = encrypt_file(EngineTier::kEvp, header, plain, 0, false);
    const Bytes stored(file.begin() + chunk, file.begin() + 2 * chunk);  // chunk 1
    const Bytes expected(plain.begin() + (chunk - 16 - header_size),
                         plain.begin() + (2 * (chunk - 16) - header_size));

    const ForcedTier forced(GetParam());
    for (const bool in_place : {false, true}) {
      for (const int fault : {0, 1, 2, 3}) {  // bit in ciphertext, bit in tag, hook at MAC fetch, at MAC final
        SCOPED_TRACE(std::string(in_place ? "in place" : "out of place") + ", fault " + std::to_string(fault) +
                     ", header " + std::to_string(header_size));
        CtrMacDecrypter decrypter(header, chunk);
        Bytes given = stored;
        if (fault == 0) given[777] ^= 0x10;
        if (fault == 1) given[chunk - 3] ^= 0x01;
        if (fault == 2) quorvantix::inject_mac_failure(quorvantix::MacStep::kFetch);
        if (fault == 3) quorvantix::inject_mac_failure(quorvantix::MacStep::kFinal);
        Placed in(chunk, 3, 0), separate(chunk - 16, 1, 0xEE);
        std::copy(given.begin(), given.end(), in.data());
        unsigned char* out = in_place ? in.data() : separate.data();
        unsigned long written = 99;
        LogCapture log;
        EXPECT_EQ(decrypter.decrypt_chunk_update(in.data(), chunk, out, &written), 0);
        EXPECT_EQ(written, 99u);
        EXPECT_EQ(in.bytes(), given);
        if (!in_place) {
          EXPECT_EQ(separate.bytes(), Bytes(chunk - 16, 0xEE));
        }
        const auto records = log.records();
        ASSERT_EQ(records.size(), 1u);
        const char* expected_warning[] = {"CtrMacDecrypter::verify_mac mac tag is invalid",
                                          "CtrMacDecrypter::verify_mac mac tag is invalid",
                                          "CtrMacDEcrypter::verify_mac EVP_MAC_fetch fail",
                                          "CtrMacDecrypter::verify_mac EVP_MAC_final fail"};
        EXPECT_EQ(records[0].message, expected_warning[fault]);
        EXPECT_EQ(records[0].file, "ctr_mac.cc");

        std::copy(stored.begin(), stored.end(), in.data());
        ASSERT_EQ(decrypter.decrypt_chunk_update(in.data(), chunk, out, &written), 1);
        EXPECT_EQ(Bytes(out, out + written), expected);
      }
    }
  }
}

// The tier is fixed when an object is made: forcing another one later does
// not move an existing encrypter off its stream.
TEST_P(ChunkTierTest, ObjectsKeepTheTierTheyWereMadeWith) {
  std::mt19937 rng(23);
  const CtrMacHeader header = header_for("CTR-GMAC-128", 4100, 4608, 4 * 4592, 1, rng);
  const Bytes plain = random_bytes(rng, 4 * 4592);
  const Bytes reference = encrypt_file(EngineTier::kEvp, header, plain, 0, false);
  for (const EngineTier first : {EngineTier::kEvp, GetParam()}) {
    const EngineTier second = first == EngineTier::kEvp ? GetParam() : EngineTier::kEvp;
    std::unique_ptr<ForcedTier> forced = std::make_unique<ForcedTier>(first);
    CtrMacEncrypter encrypter(header, 0);
    EXPECT_EQ(quorvantix::cpu_engine_tier(), quorvantix::engine::tier_name(first));
    Bytes file(header.cipher_total_size, 0);
    unsigned long pb, pe, cb, ce, written;
    int k = 0;
    while (encrypter.next_plain_chunk(pb, pe) == 0) {
      if (k++ == 1) {
        forced.reset();
        forced = std::make_unique<ForcedTier>(second);
      }
      encrypter.next_cipher_chunk(cb, ce);
      Bytes in(plain.begin() + pb, plain.begin() + pe);
      ASSERT_EQ(encrypter.encrypt_chunk_update(in.data(), in.size(), &file[cb], &written), 1);
    }
    EXPECT_EQ(Bytes(file.begin() + 4100, file.end()), Bytes(reference.begin() + 4100, reference.end()));
  }
}

INSTANTIATE_TEST_SUITE_P(EngineTiers, ChunkTierTest, ::testing::Values(EngineTier::kAesniPclmul128),
                         [](const auto&) { return std::string("AesniPclmul128"); });

}  // namespace

// The CPU engine's tiers against OpenSSL's EVP calls and against
// python3-cryptography: CTR from any offset with the full 128-bit counter,
// GMAC, and the fused passes; and the choice of tier.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "aes_cpu/src/engine/engine.h"
#include "aes_cpu/src/engine/self_test.h"
#include "aes_cpu/src/engine/tier.h"
#include "quorvantix/cpu_engine.h"
#include "tests/support/file_test.h"
#include "tests/support/peer.h"

namespace {

using Bytes = std::vector<unsigned char>;
using quorvantix::engine::ChunkCipher;
using quorvantix::engine::EngineTier;
using quorvantix::engine::StreamPosition;
using quorvantix::testing::hex_encode;

// The widest batch of any tier, in bytes; lengths run to a few of them + 15.
constexpr std::size_t kWidestBatch = 8 * 16;

// Takes the low byte of each draw. The generator is passed by reference, so successive calls give
// different bytes, and the tests' fixed seeds make each run repeat the same data.
Bytes random_bytes(std::mt19937& rng, std::size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<unsigned char>(rng());
  return b;
}

// The IVs that matter: random, the low 64 bits 1 to 4 blocks short of 2^64
// (the carry into byte 7 lands inside a batch), all-0xFF (wraps to 0), and
// a last byte that overflows inside the first batch.
std::vector<Bytes> interesting_ivs(std::mt19937& rng) {
  std::vector<Bytes> ivs = {random_bytes(rng, 16), Bytes(16, 0xFF), random_bytes(rng, 16)};
  // Changes the third IV, so it has to come before the loop adds more. From offset 0, blocks 0 to
  // 7 use last bytes F8 to FF and block 8 carries into byte 14.
  ivs.back()[15] = 0xF8;
  for (unsigned short_by = 1; short_by <= 4; ++short_by) {
    Bytes iv = random_bytes(rng, 16);
    for (int i = 8; i < 16; ++i) iv[i] = 0xFF;
    // The low 64 bits become 2^64 - short_by. With short_by 2 the last byte is FE: blocks 0 and 1
    // use FE and FF, and block 2 carries through eight bytes into byte 7.
    iv[15] = static_cast<unsigned char>(0x100 - short_by);
    ivs.push_back(iv);
  }
  return ivs;
}

// The reference transforms, through EVP.
Bytes evp_ctr(const Bytes& key, const Bytes& iv, unsigned long offset, const Bytes& in) {
  // Reads the IV as one big-endian 128-bit number and adds the whole blocks before the offset.
  // Unsigned arithmetic wraps modulo 2^128, so an all-0xFF IV at offset 16 gives counter 0, as
  // counter mode with a full-width counter requires.
  unsigned __int128 counter = 0;
  for (unsigned char b : iv) counter = counter << 8 | b;
  counter += offset / 16;
  unsigned char block[16];
  for (int i = 15; i >= 0; --i, counter >>= 8) block[i] = static_cast<unsigned char>(counter);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  EXPECT_EQ(EVP_EncryptInit_ex2(ctx.get(), key.size() == 32 ? EVP_aes_256_ctr() : EVP_aes_128_ctr(), key.data(),
                                block, nullptr),
            1);
  int n = 0;
  unsigned char skip[16] = {};
  // The counter reaches only the start of a block. For an offset inside one, the first offset % 16
  // keystream bytes are spent on a scratch block: offset 16,773,100 adds 1,048,318 blocks and
  // drops 12 bytes.
  if (offset % 16) {
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), skip, &n, skip, static_cast<int>(offset % 16)), 1);
  }
  Bytes out(in.size());
  if (!in.empty()) {
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
  }
  return out;
}

// GMAC is GCM with all its input as authenticated data and nothing encrypted. Callers pass
// ciphertext as the data, since that is what the fused passes tag. The IV length is fixed at 16,
// so the nonce has to hold that many bytes; GCM hashes an IV of this length instead of using it
// directly as it does with 12 bytes.
Bytes evp_gmac(const Bytes& key, const Bytes& nonce, const Bytes& data) {
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "GMAC", nullptr), EVP_MAC_free);
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()), EVP_MAC_CTX_free);
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER,
                                       const_cast<char*>(key.size() == 32 ? "AES-256-GCM" : "AES-128-GCM"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_IV, const_cast<unsigned char*>(nonce.data()), 16),
      OSSL_PARAM_construct_end()};
  Bytes tag(16);
  std::size_t n = 0;
  EXPECT_EQ(EVP_MAC_init(ctx.get(), key.data(), key.size(), params), 1);
  EXPECT_EQ(EVP_MAC_update(ctx.get(), data.data(), data.size()), 1);
  EXPECT_EQ(EVP_MAC_final(ctx.get(), tag.data(), &n, 16), 1);
  return tag;
}

// One engine call on buffers placed |misalign| bytes past a 16-byte
// boundary, in place or not.
struct Placement {
  std::size_t misalign;
  bool in_place;
};
// The tests pick an entry by length modulo 5, so neighbouring lengths run with different
// alignments, and both separate and shared buffers are met without multiplying the number of
// cases.
constexpr Placement kPlacements[] = {{0, false}, {1, false}, {7, true}, {0, true}, {13, false}};

class TierTest : public ::testing::TestWithParam<EngineTier> {
 protected:
  void SetUp() override {
    // A skip or a fatal failure in SetUp keeps the test body from running, so the bodies can use
    // tier_ without checking it. Features are asked about first: a CPU without them is a skip, but
    // a missing function table on a CPU that has them is a failure.
    const std::string missing = quorvantix::engine::missing_features(GetParam());
    if (!missing.empty()) GTEST_SKIP() << "this CPU lacks " << missing;
    tier_ = quorvantix::engine::tier_functions(GetParam());
    ASSERT_NE(tier_, nullptr);
  }

  // run places |in| as |where| says, calls |op| and returns its output.
  template <typename Op>
  static Bytes run(const Bytes& in, Placement where, Op op) {
    // The spare 64 bytes cover the worst case: up to 16 to reach the boundary, 13 of misalignment
    // and the gap of 17 make 46 beyond the two copies. The 0xA5 fill keeps output bytes that were
    // never written from looking like zeros.
    std::vector<unsigned char> space(in.size() * 2 + 64, 0xA5);
    unsigned char* src = space.data() + 16 - reinterpret_cast<std::uintptr_t>(space.data()) % 16 + where.misalign;
    // The distance of in.size() + 17 gives the destination an alignment that changes with the
    // length and usually differs from the source's.
    unsigned char* dst = where.in_place ? src : src + in.size() + 17;
    std::copy(in.begin(), in.end(), src);
    op(src, dst);
    return Bytes(dst, dst + in.size());
  }

  const quorvantix::engine::TierFunctions* tier_ = nullptr;
};

// CTR and the fused passes from every kind of offset, for every length up
// to three batches + 15, against EVP; the tags against EVP's GMAC.
TEST_P(TierTest, MatchesEvpForEveryLengthOffsetAndCounterWrap) {
  std::mt19937 rng(13);
  for (const unsigned key_size : {16u, 32u}) {
    const Bytes key = random_bytes(rng, key_size);
    // One cipher serves all IVs, offsets and lengths of its key, so anything a call left behind in
    // it would spoil a later result.
    const ChunkCipher cipher(*tier_, key.data(), key_size);
    for (const Bytes& iv : interesting_ivs(rng)) {
      // Offsets 5 and 16,773,100 start inside a block and 16,773,104 on one. The last is 2^36
      // whole blocks plus 15 bytes, a block number that does not fit in 32 bits.
      for (const unsigned long offset : {0ul, 5ul, 16ul, 16773100ul, 16773104ul, (1ul << 40) + 15}) {
        SCOPED_TRACE("key " + std::to_string(key_size) + " iv " + hex_encode(iv) + " offset " + std::to_string(offset));
        const Bytes nonce = random_bytes(rng, 16);
        // Lengths go up one by one to 40, then in steps of 7 to 397. As 7 shares no factor with 16
        // or 5, the larger lengths still meet every remainder of a block and every placement.
        for (std::size_t len = 1; len <= 3 * kWidestBatch + 15; len += (len < 40 ? 1 : 7)) {
          const Bytes plain = random_bytes(rng, len);
          const Bytes expected = evp_ctr(key, iv, offset, plain);
          // The tag covers the ciphertext, so one expected value serves encryption, decryption and
          // the plain GMAC call.
          const Bytes expected_tag = evp_gmac(key, nonce, expected);
          const Placement where = kPlacements[len % std::size(kPlacements)];
          const StreamPosition at{iv.data(), offset};

          EXPECT_EQ(run(plain, where, [&](auto* src, auto* dst) { cipher.ctr(at, src, len, dst); }), expected)
              << "ctr, length " << len;
          Bytes tag(16);
          EXPECT_EQ(run(plain, where,
                        [&](auto* src, auto* dst) { cipher.encrypt_and_tag(at, nonce.data(), src, len, dst, tag.data()); }),
                    expected)
              << "encrypt_and_tag, length " << len;
          EXPECT_EQ(tag, expected_tag) << "encrypt_and_tag, length " << len;
          // Clears the right tag left by the call before, which would otherwise hide a
          // decrypt_and_tag that wrote none.
          tag.assign(16, 0);
          // The tag is over the input here. In place, the plaintext replaces that input, so each
          // block has to be hashed before it is overwritten.
          EXPECT_EQ(run(expected, where,
                        [&](auto* src, auto* dst) { cipher.decrypt_and_tag(at, nonce.data(), src, len, dst, tag.data()); }),
                    plain)
              << "decrypt_and_tag, length " << len;
          EXPECT_EQ(tag, expected_tag) << "decrypt_and_tag, length " << len;
          tag.assign(16, 0);
          // gmac only reads, so what run returns is of no use; run is called for its placement of
          // the source.
          run(expected, where, [&](auto* src, auto*) { cipher.gmac(nonce.data(), src, len, tag.data()); });
          EXPECT_EQ(tag, expected_tag) << "gmac, length " << len;
        }
      }
    }
  }
}

// The same transforms from python3-cryptography, a peer that shares no code
// with OpenSSL's providers: CTR at file offsets and GCM tags of chunks.
TEST_P(TierTest, MatchesPythonCryptography) {
  std::mt19937 rng(14);
  // The cases are gathered first and handed to the peer in two calls, one for CTR and one for
  // tags. Entry i of each of these vectors belongs to the same case, which the comparison at the
  // end relies on.
  std::vector<quorvantix::testing::PeerCtrCase> ctr_cases;
  std::vector<std::string> gmac_lines;
  std::vector<Bytes> ours, our_tags;
  for (const unsigned key_size : {16u, 32u}) {
    for (const Bytes& iv : interesting_ivs(rng)) {
      // The second value works out to 16,773,104, a multiple of 16, while 33,550,300 and 3 begin
      // 12 and 3 bytes into a block.
      for (const unsigned long offset : {0ul, 4100ul - 4096ul + 16773100ul, 33550300ul, 3ul}) {
        // 127, 128 and 129 lie on both sides of the widest batch; 399 is three batches and a
        // partial block.
        for (const std::size_t len : {1ul, 15ul, 17ul, 127ul, 128ul, 129ul, 3 * kWidestBatch + 15, 5000ul}) {
          const Bytes key = random_bytes(rng, key_size), plain = random_bytes(rng, len);
          const Bytes nonce = random_bytes(rng, 16);
          const ChunkCipher cipher(*tier_, key.data(), key_size);
          Bytes out(len), tag(16);
          cipher.encrypt_and_tag({iv.data(), offset}, nonce.data(), plain.data(), len, out.data(), tag.data());
          ctr_cases.push_back({key_size == 32 ? "CTR-256" : "CTR-128", key, iv, offset, plain});
          gmac_lines.push_back(hex_encode(key) + " " + hex_encode(nonce) + " " + hex_encode(out));
          ours.push_back(out);
          our_tags.push_back(tag);
        }
      }
    }
  }
  const auto peer_ct = quorvantix::testing::peer_aes_ctr(ctr_cases);
  const auto peer_tags = quorvantix::testing::run_peer("gmac", gmac_lines);
  // A short answer from the peer ends the test here, before the loop indexes past it.
  ASSERT_EQ(peer_ct.size(), ours.size());
  ASSERT_EQ(peer_tags.size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(ours[i], peer_ct[i]) << "case " << i << ", offset " << ctr_cases[i].offset;
    EXPECT_EQ(hex_encode(our_tags[i]), peer_tags[i]) << "case " << i;
  }
}

// The TierChoice tests put stubs in place of this check; here it runs on the tier's real
// functions.
TEST_P(TierTest, PassesItsSelfTest) { EXPECT_TRUE(quorvantix::engine::passes_self_test(*tier_)); }

// GoogleTest accepts only letters, digits and underscores in these names, so the hyphens of the
// tier name cannot stay. A tier added to the values needs a name of its own here: two called
// Unknown would clash.
INSTANTIATE_TEST_SUITE_P(EngineTiers, TierTest, ::testing::Values(EngineTier::kAesniPclmul128),
                         [](const auto& info) { return std::string(quorvantix::engine::tier_name(info.param)) == "aesni-pclmul-128" ? "AesniPclmul128" : "Unknown"; });

// ---- Choosing a tier --------------------------------------------------------

bool always_passes(const quorvantix::engine::TierFunctions&) { return true; }
// With always_passes, lets a test decide the self-test's outcome, so both branches of choose_tier
// can be reached on a working CPU.
bool always_fails(const quorvantix::engine::TierFunctions&) { return false; }

TEST(TierChoice, BestTierTheCpuHasUnlessItsSelfTestFails) {
  quorvantix::engine::CpuFeatures full;
  // These flags are set by hand, so the choice does not depend on the CPU running the test.
  full.sse_state = full.avx_state = full.avx = full.ssse3 = full.sse41 = full.aesni = full.pclmulqdq = true;
  if (quorvantix::engine::tier_functions(EngineTier::kAesniPclmul128) == nullptr) GTEST_SKIP() << "no x86-64 code";

  const auto good = quorvantix::engine::choose_tier(full, always_passes);
  EXPECT_EQ(good.tier, EngineTier::kAesniPclmul128);
  EXPECT_EQ(good.fallback_reason, "");

  // A failed self-test still yields a usable tier, EVP, but unlike a missing feature it leaves a
  // reason.
  const auto failed = quorvantix::engine::choose_tier(full, always_fails);
  EXPECT_EQ(failed.tier, EngineTier::kEvp);
  EXPECT_EQ(failed.fallback_reason, "CPU engine tier aesni-pclmul-128 gave wrong known answers; using a lower tier");

  for (bool quorvantix::engine::CpuFeatures::*feature :
       {&quorvantix::engine::CpuFeatures::aesni, &quorvantix::engine::CpuFeatures::pclmulqdq,
        &quorvantix::engine::CpuFeatures::ssse3, &quorvantix::engine::CpuFeatures::sse41,
        &quorvantix::engine::CpuFeatures::sse_state, &quorvantix::engine::CpuFeatures::avx_state,
        &quorvantix::engine::CpuFeatures::avx}) {
    // Each round clears one flag in a fresh copy, which shows that every one of the seven is
    // needed by itself.
    auto lacking = full;
    lacking.*feature = false;
    const auto choice = quorvantix::engine::choose_tier(lacking, always_passes);
    EXPECT_EQ(choice.tier, EngineTier::kEvp);
    EXPECT_EQ(choice.fallback_reason, "");  // an older CPU is no failure
  }
  // A default-constructed value has no feature, so the message names all seven in their fixed
  // order, operating system support first.
  quorvantix::engine::CpuFeatures none;
  EXPECT_EQ(quorvantix::engine::missing_for_aesni_pclmul(none),
            "OS support for XMM state, OS support for YMM state, AVX, SSSE3, SSE4.1, AES-NI, PCLMULQDQ");
}

TEST(TierChoice, ForcedTierIsNamedAndCleared) {
  const std::string detected = quorvantix::cpu_engine_tier();
  EXPECT_EQ(detected, quorvantix::engine::tier_name(quorvantix::engine::process_tier().tier));
  if (quorvantix::engine::missing_features(EngineTier::kAesniPclmul128).empty()) {
    EXPECT_EQ(detected, "aesni-pclmul-128");  // this CPU can, and its self-test passed
    EXPECT_EQ(quorvantix::engine::force_tier(EngineTier::kAesniPclmul128), "");
    EXPECT_EQ(quorvantix::cpu_engine_tier(), "aesni-pclmul-128");
  } else {
    // force_tier returns an empty string on success and a reason on refusal. A refused call must
    // leave the current tier as it was.
    EXPECT_NE(quorvantix::engine::force_tier(EngineTier::kAesniPclmul128), "");
    EXPECT_EQ(quorvantix::cpu_engine_tier(), detected);
  }
  EXPECT_EQ(quorvantix::engine::force_tier(EngineTier::kEvp), "");
  EXPECT_EQ(quorvantix::cpu_engine_tier(), "evp");
  // The forced tier outlives this test within the process, so it is cleared for whatever runs
  // next. The checks above are EXPECTs, which do not return early, so a failed one still gets
  // here.
  quorvantix::engine::clear_forced_tier();
  EXPECT_EQ(quorvantix::cpu_engine_tier(), detected);
}

}  // namespace

/*
 * Checks that CtrEncrypter and CtrDecrypter give a byte stream that depends on mode, key, IV and
 * offset but not on how it is cut into calls or objects. run_stream pushes a buffer through one
 * object, and the tests compare its results with stored vectors, a separate implementation and
 * other ways of calling. CTR combines data and keystream by XOR, so encrypting and decrypting are
 * the same operation and either class can undo the other. An object continues where its last call
 * stopped, so calls must follow stream order.
 */
#include "quorvantix/ctr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/file_test.h"
#include "tests/support/peer.h"

namespace {

using Bytes = std::vector<unsigned char>;
using quorvantix::testing::FileTestRecord;
using quorvantix::testing::for_each_record;

// The two overloads give encrypt_update and decrypt_update one name, so that run_stream can be a
// template over either class.
int update(CtrEncrypter& stream, unsigned char* in, unsigned long len,
           unsigned char* out) {
  return stream.encrypt_update(in, len, out);
}
int update(CtrDecrypter& stream, unsigned char* in, unsigned long len,
           unsigned char* out) {
  return stream.decrypt_update(in, len, out);
}

// The classes receive the key as a bare pointer, so key must hold at least the 16 or 32 bytes its
// mode needs; more is harmless, as the long-stream test shows.
struct StreamParams {
  std::string mode;
  Bytes key;
  Bytes iv;
  unsigned long offset;
};

// run_stream transforms |input| with one Stream object at params.offset,
// feeding it in calls of the sizes in |call_sizes| (cycled; empty means one
// call), in place or into a second buffer.
template <class Stream>
Bytes run_stream(const StreamParams& params, Bytes input,
                 const std::vector<std::size_t>& call_sizes = {},
                 bool in_place = false) {
  Stream stream(params.mode, params.key.data(), params.iv.data(), params.offset);
  // The 0xA5 fill makes bytes that a call failed to write show up in the comparison. In place, out
  // points into input, which is this function's own copy.
  Bytes output(input.size(), 0xA5);
  unsigned char* out = in_place ? input.data() : output.data();
  std::size_t done = 0, call = 0;
  while (done < input.size()) {
    // An empty input makes no call at all. A list holding only zero sizes would loop forever, as
    // done would not grow.
    std::size_t n = call_sizes.empty() ? input.size()
                                       : call_sizes[call++ % call_sizes.size()];
    n = std::min(n, input.size() - done);
    EXPECT_EQ(update(stream, input.data() + done, n, out + done), 1);
    done += n;
  }
  return in_place ? input : output;
}

// Splitting [0, n) at every k into an object at offset and one at offset + k.
template <class Stream>
void expect_every_split_matches(const StreamParams& params, const Bytes& input,
                                const Bytes& expected) {
  // Both ends are included, so one half is empty at k = 0 and at k = n. The work grows with the
  // square of the input length, which suits short vectors.
  for (std::size_t k = 0; k <= input.size(); ++k) {
    // The sum wraps: offset 2^64 - 2 with k = 2 gives 0, which is smaller than the offset.
    if (params.offset + k < params.offset) break;  // beyond 2^64: no object
    SCOPED_TRACE("split at " + std::to_string(k));
    StreamParams second = params;
    second.offset += k;
    Bytes head = run_stream<Stream>(params, Bytes(input.begin(), input.begin() + k));
    Bytes tail = run_stream<Stream>(second, Bytes(input.begin() + k, input.end()));
    head.insert(head.end(), tail.begin(), tail.end());
    ASSERT_EQ(head, expected);
  }
}

TEST(CtrStream, KnownAnswersThroughEveryWayOfCalling) {
  for_each_record("aes_ctr_vectors.txt", [](FileTestRecord& r) {
    const StreamParams params{r.text("Mode"), r.hex("Key"), r.hex("IV"),
                              static_cast<unsigned long>(r.number("Offset"))};
    const Bytes plain = r.hex("Plaintext");
    const Bytes cipher = r.hex("Ciphertext");
    // From a block boundary, 1 and 15 finish a block, 17 leaves the stream one byte into another,
    // and 4096 then starts off the boundary.
    const std::vector<std::size_t> assorted = {1, 15, 17, 4096, 2, 16};
    {
      SCOPED_TRACE("one call");
      EXPECT_EQ(run_stream<CtrEncrypter>(params, plain), cipher);
      EXPECT_EQ(run_stream<CtrDecrypter>(params, cipher), plain);
      EXPECT_EQ(run_stream<CtrEncrypter>(params, cipher), plain);
    }
    {
      SCOPED_TRACE("in place");
      EXPECT_EQ(run_stream<CtrEncrypter>(params, plain, {}, true), cipher);
      EXPECT_EQ(run_stream<CtrDecrypter>(params, cipher, {}, true), plain);
    }
    {
      SCOPED_TRACE("assorted call sizes");
      EXPECT_EQ(run_stream<CtrEncrypter>(params, plain, assorted), cipher);
      EXPECT_EQ(run_stream<CtrDecrypter>(params, cipher, assorted, true), plain);
    }
    {
      SCOPED_TRACE("split into two objects");
      expect_every_split_matches<CtrEncrypter>(params, plain, cipher);
      expect_every_split_matches<CtrDecrypter>(params, cipher, plain);
    }
  });
}

Bytes random_bytes(std::mt19937_64& rng, std::size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<unsigned char>(rng());
  return b;
}

TEST(CtrStream, AssortedCallSizesMatchOneCallOverALongStream) {
  std::mt19937_64 rng(7);
  for (const std::string mode : {"CTR-128", "CTR-256"}) {
    // The last offset is 65533 bytes below 2^64, so the 20000 bytes still fit.
    for (const unsigned long offset : {0ul, 5ul, 4096ul + 9, 0xFFFFFFFFFFFF0003ul}) {
      SCOPED_TRACE(mode + " at " + std::to_string(offset));
      const StreamParams params{mode, random_bytes(rng, 32), random_bytes(rng, 16), offset};
      const Bytes plain = random_bytes(rng, 20000);
      const Bytes one_call = run_stream<CtrEncrypter>(params, plain);
      // Without this check a stream that changed nothing would pass the comparisons below.
      EXPECT_NE(one_call, plain);
      EXPECT_EQ(run_stream<CtrEncrypter>(params, plain, {1, 15, 17, 4096, 3, 31, 16, 1000}),
                one_call);
      EXPECT_EQ(run_stream<CtrDecrypter>(params, one_call, {4096, 7, 16, 33}, true), plain);
    }
  }
}

// Random modes, keys, IVs (wrapping ones included), offsets and lengths,
// checked against python3-cryptography.
TEST(CtrStream, AgreesWithAnIndependentImplementation) {
  std::mt19937_64 rng(2026);
  std::vector<quorvantix::testing::PeerCtrCase> cases;
  for (int i = 0; i < 200; ++i) {
    quorvantix::testing::PeerCtrCase c;
    c.mode = rng() % 2 ? "CTR-128" : "CTR-256";
    c.key = random_bytes(rng, c.mode == "CTR-128" ? 16 : 32);
    c.iv = random_bytes(rng, 16);
    // Every fourth IV ends in 0xFF bytes from a random index on, so its counter carries early:
    // index 12 overflows the low 32 bits at the first increment, and index 0 wraps all 128 bits to
    // zero.
    if (i % 4 == 0) std::fill(c.iv.begin() + rng() % 16, c.iv.end(), 0xFF);
    // The cycle of 3 runs against the cycle of 4 above, so each offset range also meets the
    // carrying IVs. The shift keeps offsets below 2^63, where adding the length cannot overflow.
    switch (i % 3) {
      case 0: c.offset = rng() % 100; break;
      case 1: c.offset = rng() % (1ul << 40); break;
      default: c.offset = rng() >> 1; break;
    }
    c.input = random_bytes(rng, rng() % 700);
    cases.push_back(c);
  }
  const std::vector<Bytes> expected = quorvantix::testing::peer_aes_ctr(cases);
  ASSERT_EQ(expected.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.mode + " offset " + std::to_string(c.offset) + " iv " +
                 quorvantix::testing::hex_encode(c.iv));
    const StreamParams params{c.mode, c.key, c.iv, c.offset};
    EXPECT_EQ(run_stream<CtrEncrypter>(params, c.input), expected[i]);
    EXPECT_EQ(run_stream<CtrDecrypter>(params, c.input), expected[i]);
  }
}

template <class Stream>
void expect_mode_refused(const std::string& mode, const std::string& class_name) {
  // 32 key bytes are enough for either mode, so the mode name alone causes the refusal.
  const Bytes key(32, 1), iv(16, 2);
  try {
    Stream stream(mode, key.data(), iv.data(), 0);
    ADD_FAILURE() << class_name << " accepted mode \"" << mode << "\"";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), class_name + " invalid mode " + mode);
  }
}

TEST(CtrStream, RefusesEveryOtherModeWithTheModeInTheMessage) {
  for (const std::string mode :
       {"ctr-128", "CTR-192", "", "CTR-128 ", "CTR-GMAC-128", "AES-256-CTR"}) {
    SCOPED_TRACE("mode \"" + mode + "\"");
    expect_mode_refused<CtrEncrypter>(mode, "CtrEncrypter");
    expect_mode_refused<CtrDecrypter>(mode, "CtrDecrypter");
  }
}

TEST(CtrStream, EmptyUpdateSucceedsAndWritesNothing) {
  const Bytes key(16, 3), iv(16, 4);
  CtrEncrypter encrypter(CTR_128, key.data(), iv.data(), 0);
  CtrDecrypter decrypter(CTR_128, key.data(), iv.data(), 0);
  EXPECT_EQ(encrypter.encrypt_update(nullptr, 0, nullptr), 1);
  EXPECT_EQ(decrypter.decrypt_update(nullptr, 0, nullptr), 1);
  unsigned char in = 0x11, out = 0x22;
  EXPECT_EQ(encrypter.encrypt_update(&in, 0, &out), 1);
  EXPECT_EQ(out, 0x22);

  // The empty call did not move the stream: the next byte is stream byte 0.
  const StreamParams params{CTR_128, key, iv, 0};
  EXPECT_EQ(encrypter.encrypt_update(&in, 1, &out), 1);
  EXPECT_EQ(Bytes{out}, run_stream<CtrEncrypter>(params, Bytes{in}));
}

// One update above the largest piece OpenSSL takes in one call (2^31 - 16
// bytes) must equal consecutive smaller calls, and the tail must equal an
// object positioned there directly.
TEST(CtrStream, UpdateAboveTheLargestEvpPieceMatchesSmallerCalls) {
  // The total is 2147487733 bytes, 4101 more than one piece holds, and both buffers below take
  // that much memory.
  constexpr unsigned long kLength = 0x7FFFFFF0ul + 4096 + 5;
  const Bytes key(32, 0x5A);
  Bytes iv(16, 0xFF);
  // The first counter step carries through fifteen 0xFF bytes into this one, turning 01 into 02
  // without wrapping the whole counter.
  iv[0] = 0x01;
  const StreamParams params{CTR_256, key, iv, 3};

  // Zeroed buffers turn the output into the bare keystream, which is why the tail can be checked
  // at the end with 64 zero bytes.
  std::unique_ptr<unsigned char[]> whole(new unsigned char[kLength]());
  std::unique_ptr<unsigned char[]> pieces(new unsigned char[kLength]());
  CtrEncrypter one_call(params.mode, key.data(), iv.data(), params.offset);
  ASSERT_EQ(one_call.encrypt_update(whole.get(), kLength, whole.get()), 1);

  CtrEncrypter many_calls(params.mode, key.data(), iv.data(), params.offset);
  // Seven bytes over 2^30 make the calls meet inside a block. Three calls are made, the last of
  // 4071 bytes.
  constexpr unsigned long kCall = (1ul << 30) + 7;
  for (unsigned long done = 0; done < kLength; done += kCall) {
    const unsigned long n = std::min(kCall, kLength - done);
    ASSERT_EQ(many_calls.encrypt_update(pieces.get() + done, n, pieces.get() + done), 1);
  }
  ASSERT_EQ(std::memcmp(whole.get(), pieces.get(), kLength), 0);

  StreamParams tail = params;
  tail.offset += kLength - 64;
  EXPECT_EQ(Bytes(whole.get() + kLength - 64, whole.get() + kLength),
            run_stream<CtrEncrypter>(tail, Bytes(64, 0)));
}

}  // namespace

// What only the host backend can show: device failures on demand, launches
// split by a lowered per-launch limit, and any number of host threads.
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

#include "aes_gpu/host/host_launch.h"
#include "quorvantix/aes_gpu.h"
#include "quorvantix/ctr.h"
#include "quorvantix/ctr_gpu.h"
#include "tests/aes_gpu/gpu_test_support.h"
#include "tests/support/file_test.h"

namespace {

using quorvantix::gpu::host::inject_failure;
using quorvantix::gpu::host::Operation;
using quorvantix::gpu::host::take_injected_failure;
using quorvantix::testing::Bytes;

// Takes data by value and encrypts that copy in place from offset 0, so the caller's input stays
// intact for the GPU run compared with it.
Bytes cpu_ctr(const std::string& mode, const Bytes& key, const Bytes& iv, Bytes data) {
  CtrEncrypter encrypter(mode, key.data(), iv.data(), 0);
  EXPECT_EQ(encrypter.encrypt_update(data.data(), data.size(), data.data()), 1);
  return data;
}

TEST(HostBackend, DeviceFailuresWhileKeyingThrowNamingTheStep) {
  const Bytes key(16, 1);
  const struct {
    Operation op;
    const char* message;
  } cases[] = {
      {Operation::kAlloc, "AES: device allocation failed: injected failure"},
      {Operation::kUpload, "AES: key upload failed: injected failure"},
  };
  for (const auto& c : cases) {
    inject_failure(c.op);
    try {
      AES aes(key.data(), 16);
      ADD_FAILURE() << "keying succeeded despite " << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // False means keying itself consumed the armed failure, so nothing carries over into the next
    // case.
    EXPECT_FALSE(take_injected_failure(c.op));
  }
}

TEST(HostBackend, EntryPointsReturnFalseOnEveryDeviceFailure) {
  const Bytes key(32, 1), iv(16, 2);
  Bytes data(64, 3);
  for (const Operation op : {Operation::kAlloc, Operation::kUpload, Operation::kLaunch}) {
    inject_failure(op);
    EXPECT_FALSE(ctr_encrypt_gpu(CTR_256, key.data(), iv.data(), data.data(), data.size(), data.data()))
        << "operation " << static_cast<int>(op);
    EXPECT_FALSE(take_injected_failure(op)) << "the failure was never reached";
  }
  // The next call, with the device healthy again, succeeds.
  EXPECT_TRUE(ctr_encrypt_gpu(CTR_256, key.data(), iv.data(), data.data(), data.size(), data.data()));
  // The expected bytes start from 64 untouched 3s, so a match also shows that the three failed
  // in-place calls left data unmodified.
  EXPECT_EQ(data, cpu_ctr(CTR_256, key, iv, Bytes(64, 3)));
}

TEST(HostBackend, RefusedCallsNeverReachTheRuntime) {
  const Bytes key(16, 1), iv(16, 2);
  Bytes data(64, 3);
  // Armed as a tripwire: a refused call that allocated would consume the failure, and the take
  // below would then return false.
  inject_failure(Operation::kAlloc);
  // 17 bytes is not a whole number of 16-byte blocks.
  EXPECT_FALSE(ctr_encrypt_gpu(CTR_128, key.data(), iv.data(), data.data(), 17, data.data()));
  // The output starts one block into the 32-byte input, a partial overlap, unlike the exact
  // in-place calls used elsewhere.
  EXPECT_FALSE(ctr_encrypt_gpu(CTR_128, key.data(), iv.data(), data.data(), 32, data.data() + 16));
  EXPECT_TRUE(take_injected_failure(Operation::kAlloc)) << "a refused call allocated";
  EXPECT_EQ(data, Bytes(64, 3));
}

// A call of more blocks than one launch may carry is split, each launch from
// its own counter block; the per-launch limit is lowered to show it.
TEST(HostBackend, CallsBeyondTheLaunchLimitAreSplitWithTheCounterAdvanced) {
  std::mt19937_64 rng(11);
  // With fifteen trailing 0xFF bytes, the first increment of a big-endian counter carries through
  // all of them, giving 0x11 followed by zeros. A launch that advanced only the low bytes would
  // not match.
  Bytes key(32), iv(16, 0xFF);
  for (auto& b : key) b = static_cast<unsigned char>(rng());
  iv[0] = 0x10;
  Bytes data(16 * 1000 + 0);
  for (auto& b : data) b = static_cast<unsigned char>(rng());
  const Bytes expected = cpu_ctr(CTR_256, key, iv, data);

  // The 1000 blocks need at least 1000, 334, 2, 2 and 1 launches at these limits, so the last case
  // covers an exact fit.
  for (const std::uint64_t limit : {1ull, 3ull, 512ull, 999ull, 1000ull}) {
    // Set on every pass because the ECB comparison below resets it.
    quorvantix::gpu::set_max_blocks_per_launch(limit);
    Bytes buffer = data;
    EXPECT_TRUE(ctr_encrypt_gpu(CTR_256, key.data(), iv.data(), buffer.data(), buffer.size(), buffer.data()));
    EXPECT_EQ(buffer, expected) << "limit " << limit;

    const AES aes(key.data(), 32);
    Bytes ecb(16 * 7, 0x21), ecb_one_launch(16 * 7, 0x21);
    // Must run before the reset so that it still sees the lowered limit: 7 blocks at limit 3 take
    // at least three launches, while the second buffer is encrypted in one.
    aes.encrypt_ecb(ecb.data(), ecb.data(), 7, nullptr);
    quorvantix::gpu::set_max_blocks_per_launch(0);  // back to the largest
    aes.encrypt_ecb(ecb_one_launch.data(), ecb_one_launch.data(), 7, nullptr);
    EXPECT_EQ(ecb, ecb_one_launch) << "limit " << limit;
  }
  // The final pass left the limit reset, so this reads the largest value, 512 blocks short of
  // 2^32.
  EXPECT_EQ(quorvantix::gpu::max_blocks_per_launch(), (1ull << 32) - 512);
}

TEST(HostBackend, AnyNumberOfHostThreadsGivesTheSameBytes) {
  const Bytes key(16, 5), iv(16, 6);
  const Bytes data(16 * 5000, 7);
  const Bytes expected = cpu_ctr(CTR_128, key, iv, data);
  // 5000 blocks do not divide evenly among 3, 16 or 64 threads (5000 = 3 * 1666 + 2), so a split
  // that lost the remainder would show up as wrong bytes.
  for (const unsigned threads : {1u, 2u, 3u, 16u, 64u}) {
    quorvantix::gpu::host::set_host_threads(threads);
    Bytes buffer = data;
    EXPECT_TRUE(ctr_encrypt_gpu(CTR_128, key.data(), iv.data(), buffer.data(), buffer.size(), buffer.data()));
    EXPECT_EQ(buffer, expected) << threads << " threads";
  }
  // The setting outlives the loop, so it is not left at 64 for later tests.
  quorvantix::gpu::host::set_host_threads(0);
}

}  // namespace

// CtrEncrypter against a raw EVP_EncryptUpdate loop over the same buffer, and
// the cost of positioning a stream at offset 0 against an offset near 2^64.
//
//   ctr_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/bench_keys.h"
#include "quorvantix/ctr.h"

namespace {

using quorvantix::bench::kIv;
using quorvantix::bench::kKey;

// The two ways of running the same AES-CTR stream over a buffer.
enum class Engine { kCtrEncrypter, kRawEvp };

const char* evp_name(const std::string& mode) {
  return mode == CTR_256 ? "AES-256-CTR" : "AES-128-CTR";
}

void BM_CtrUpdate(benchmark::State& state, Engine engine, const std::string& mode) {
  const auto size = static_cast<unsigned long>(state.range(0));
  std::vector<unsigned char> buffer(size, 0x5C);

  if (engine == Engine::kCtrEncrypter) {
    CtrEncrypter encrypter(mode, kKey, kIv, /*offset=*/0);
    for (auto _ : state) {
      if (encrypter.encrypt_update(buffer.data(), size, buffer.data()) != 1) {
        state.SkipWithError("encrypt_update failed");
      }
      benchmark::ClobberMemory();
    }
  } else {
    std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cipher(
        EVP_CIPHER_fetch(nullptr, evp_name(mode), nullptr), EVP_CIPHER_free);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(
        EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    EVP_EncryptInit_ex2(ctx.get(), cipher.get(), kKey, kIv, nullptr);
    for (auto _ : state) {
      int written = 0;
      if (EVP_EncryptUpdate(ctx.get(), buffer.data(), &written, buffer.data(),
                            static_cast<int>(size)) != 1) {
        state.SkipWithError("EVP_EncryptUpdate failed");
      }
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_CtrConstruct(benchmark::State& state, const std::string& mode, unsigned long offset) {
  for (auto _ : state) {
    CtrEncrypter encrypter(mode, kKey, kIv, offset);
    benchmark::DoNotOptimize(&encrypter);
  }
}

void SizeArgs(benchmark::internal::Benchmark* b) {
  b->Arg(4 << 10)->Arg(1 << 20)->Arg(16 << 20);
}

BENCHMARK_CAPTURE(BM_CtrUpdate, ctr128_encrypter, Engine::kCtrEncrypter, CTR_128)->Apply(SizeArgs);
BENCHMARK_CAPTURE(BM_CtrUpdate, ctr128_raw_evp, Engine::kRawEvp, CTR_128)->Apply(SizeArgs);
BENCHMARK_CAPTURE(BM_CtrUpdate, ctr256_encrypter, Engine::kCtrEncrypter, CTR_256)->Apply(SizeArgs);
BENCHMARK_CAPTURE(BM_CtrUpdate, ctr256_raw_evp, Engine::kRawEvp, CTR_256)->Apply(SizeArgs);

// Offset 2^64 - 5 (the largest block index, 11 bytes of a block to skip)
// against the plain start of a stream and against offset 11 (the same skip,
// a block index of 0): positioning costs the same whatever the offset.
BENCHMARK_CAPTURE(BM_CtrConstruct, ctr256_offset_0, CTR_256, 0ul);
BENCHMARK_CAPTURE(BM_CtrConstruct, ctr256_offset_11, CTR_256, 11ul);
BENCHMARK_CAPTURE(BM_CtrConstruct, ctr256_offset_2p64_minus_5, CTR_256, ~0ul - 4);
BENCHMARK_CAPTURE(BM_CtrConstruct, ctr128_offset_0, CTR_128, 0ul);
BENCHMARK_CAPTURE(BM_CtrConstruct, ctr128_offset_11, CTR_128, 11ul);
BENCHMARK_CAPTURE(BM_CtrConstruct, ctr128_offset_2p64_minus_5, CTR_128, ~0ul - 4);

}  // namespace

BENCHMARK_MAIN();

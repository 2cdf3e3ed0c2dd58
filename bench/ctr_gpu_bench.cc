// ctr_encrypt_gpu on the host backend against CtrEncrypter in the same run,
// and its scaling with the number of host threads the launch spreads over.
// A regression in the kernel code or in the host layer shows as a change of
// these ratios.
//
//   ctr_gpu_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "aes_gpu/host/host_launch.h"
#include "bench/bench_keys.h"
#include "quorvantix/ctr.h"
#include "quorvantix/ctr_gpu.h"

namespace {

using quorvantix::bench::kIv;
using quorvantix::bench::kKey;

enum class Engine { kCtrEncrypter, kGpuHostBackend };

// Arguments: bytes, host threads (0: all of the machine's).
void BM_Ctr(benchmark::State& state, Engine engine, const std::string& mode) {
  const auto size = static_cast<unsigned long>(state.range(0));
  quorvantix::gpu::host::set_host_threads(static_cast<unsigned>(state.range(1)));
  std::vector<unsigned char> buffer(size, 0x3A);
  for (auto _ : state) {
    bool ok;
    if (engine == Engine::kCtrEncrypter) {
      CtrEncrypter encrypter(mode, kKey, kIv, 0);
      ok = encrypter.encrypt_update(buffer.data(), size, buffer.data()) == 1;
    } else {
      ok = ctr_encrypt_gpu(mode, kKey, kIv, buffer.data(), size, buffer.data());
    }
    if (!ok) state.SkipWithError("encryption failed");
    benchmark::ClobberMemory();
  }
  quorvantix::gpu::host::set_host_threads(0);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (const long size : {16l << 20, 256l << 20}) b->Args({size, 1});
}

void ThreadScaling(benchmark::internal::Benchmark* b) {
  const long all = std::max(1u, std::thread::hardware_concurrency());
  for (long threads = 1; threads < all; threads *= 2) b->Args({256l << 20, threads});
  b->Args({256l << 20, all});
}

BENCHMARK_CAPTURE(BM_Ctr, ctr128_encrypter, Engine::kCtrEncrypter, CTR_128)->Apply(Sizes)->UseRealTime();
BENCHMARK_CAPTURE(BM_Ctr, ctr128_gpu_host, Engine::kGpuHostBackend, CTR_128)->Apply(Sizes)->UseRealTime();
BENCHMARK_CAPTURE(BM_Ctr, ctr256_encrypter, Engine::kCtrEncrypter, CTR_256)->Apply(Sizes)->UseRealTime();
BENCHMARK_CAPTURE(BM_Ctr, ctr256_gpu_host, Engine::kGpuHostBackend, CTR_256)->Apply(Sizes)->UseRealTime();
BENCHMARK_CAPTURE(BM_Ctr, ctr128_gpu_host_threads, Engine::kGpuHostBackend, CTR_128)
    ->Apply(ThreadScaling)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

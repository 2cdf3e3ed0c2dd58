// The chunk encrypter and decrypter on each CPU engine tier against
// OpenSSL's single-pass AES-GCM over the same 16 MiB chunks, on one core;
// GHASH alone against OpenSSL's GMAC, CTR alone against OpenSSL's CTR; and
// the scaling with threads on one file, beside memcpy bandwidth in the same
// run. Ends with the ratios.
//
//   ctr_mac_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//                 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "aes_cpu/src/engine/engine.h"
#include "aes_cpu/src/engine/tier.h"
#include "bench/bench_keys.h"
#include "quorvantix/cpu_engine.h"
#include "quorvantix/ctr_mac.h"

namespace {

using quorvantix::bench::kIv;
using quorvantix::bench::kKey;
using quorvantix::engine::EngineTier;
using quorvantix::engine::tier_name;

constexpr unsigned long kChunk = 16ul << 20;
constexpr unsigned long kPlainChunk = kChunk - 16;

// A header for a file of a million chunks, made without a KMS: the geometry
// and the key are set directly.
CtrMacHeader bench_header(unsigned key_size) {
  CtrMacHeader h;
  h.header_size = 4096;
  h.cipher_chunk_size = kChunk;
  h.plain_chunk_size = kPlainChunk;
  h.chunk_count = 1 << 20;
  h.cipher_total_size = h.chunk_count * kChunk;
  h.plain_total_size = h.chunk_count * kPlainChunk - h.header_size;
  if (key_size == 16) {
    h.mode = "CTR-GMAC-128";
    h.cipher_name = "AES-128-CTR";
    h.mac_cipher_name = "AES-128-GCM";
    h.key_size = 16;
  }
  std::memcpy(h.key, kKey, 32);
  std::memcpy(h.iv, kIv, 16);
  return h;
}

// The plain start of chunk 1 + |k|: a whole chunk of kPlainChunk bytes.
unsigned long plain_start(unsigned long k) { return (k + 1) * kPlainChunk - 4096; }

// OnTier makes the chunk objects of one benchmark run on |tier|.
class OnTier {
 public:
  OnTier(benchmark::State& state, EngineTier tier) {
    const std::string missing = quorvantix::engine::force_tier(tier);
    if (!missing.empty()) state.SkipWithError(("this CPU lacks " + missing).c_str());
  }
  ~OnTier() { quorvantix::engine::clear_forced_tier(); }
};

void BM_ChunkEncrypt(benchmark::State& state, unsigned key_size, EngineTier tier) {
  const OnTier on(state, tier);
  const CtrMacHeader header = bench_header(key_size);
  std::vector<unsigned char> in(kPlainChunk, 0x61), out(kChunk);
  // Each thread works on chunks of its own, far apart in the same file.
  CtrMacEncrypter encrypter(header, plain_start(static_cast<unsigned long>(state.thread_index()) << 16));
  unsigned long written = 0;
  for (auto _ : state) {
    if (encrypter.encrypt_chunk_update(in.data(), kPlainChunk, out.data(), &written) != 1) {
      state.SkipWithError("encrypt_chunk_update failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPlainChunk));
}

// Out of place the tag is checked before anything is decrypted; in place
// (what qvx does) the engine decrypts while it hashes.
void BM_ChunkDecrypt(benchmark::State& state, unsigned key_size, EngineTier tier, bool in_place) {
  const OnTier on(state, tier);
  const CtrMacHeader header = bench_header(key_size);
  const unsigned long k = static_cast<unsigned long>(state.thread_index()) << 16;
  std::vector<unsigned char> plain(kPlainChunk, 0x61), stored(kChunk), work(kChunk), out(kPlainChunk);
  unsigned long written = 0;
  CtrMacEncrypter(header, plain_start(k)).encrypt_chunk_update(plain.data(), kPlainChunk, stored.data(), &written);
  const unsigned long cipher_start = (k + 1) * kChunk;
  for (auto _ : state) {
    unsigned char* in = stored.data();
    if (in_place) {
      state.PauseTiming();
      work = stored;
      state.ResumeTiming();
      in = work.data();
    }
    CtrMacDecrypter decrypter(header, cipher_start);
    if (decrypter.decrypt_chunk_update(in, kChunk, in_place ? in : out.data(), &written) != 1) {
      state.SkipWithError("decrypt_chunk_update failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPlainChunk));
}

// OpenSSL's AES-GCM in one pass over the same bytes, tag included.
void BM_Gcm(benchmark::State& state, unsigned key_size, bool encrypt) {
  std::vector<unsigned char> in(kPlainChunk, 0x61), out(kPlainChunk + 16);
  unsigned char tag[16] = {};
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> gcm(
      EVP_CIPHER_fetch(nullptr, key_size == 32 ? "AES-256-GCM" : "AES-128-GCM", nullptr), EVP_CIPHER_free);
  if (!encrypt) {  // a valid tag to check
    int n = 0;
    EVP_EncryptInit_ex2(ctx.get(), gcm.get(), kKey, kIv, nullptr);
    EVP_EncryptUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(kPlainChunk));
    EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &n);
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag);
    in.assign(out.begin(), out.begin() + kPlainChunk);
  }
  for (auto _ : state) {
    int n = 0, ok;
    if (encrypt) {
      ok = EVP_EncryptInit_ex2(ctx.get(), gcm.get(), kKey, kIv, nullptr) &&
           EVP_EncryptUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(kPlainChunk)) &&
           EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &n) &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag);
    } else {
      ok = EVP_DecryptInit_ex2(ctx.get(), gcm.get(), kKey, kIv, nullptr) &&
           EVP_DecryptUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(kPlainChunk)) &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) &&
           EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &n);
    }
    if (!ok) state.SkipWithError("GCM failed");
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPlainChunk));
}

// GHASH alone: a chunk's GMAC, by an engine tier and by OpenSSL.
void BM_EngineGmac(benchmark::State& state, EngineTier tier) {
  const auto* functions = quorvantix::engine::tier_functions(tier);
  std::vector<unsigned char> data(kPlainChunk, 0x61);
  unsigned char tag[16];
  for (auto _ : state) {
    quorvantix::engine::ChunkCipher(*functions, kKey, 32).gmac(kIv, data.data(), data.size(), tag);
    benchmark::DoNotOptimize(tag);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPlainChunk));
}

void BM_EvpGmac(benchmark::State& state) {
  std::vector<unsigned char> data(kPlainChunk, 0x61);
  unsigned char tag[16];
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "GMAC", nullptr), EVP_MAC_free);
  for (auto _ : state) {
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()), EVP_MAC_CTX_free);
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, const_cast<char*>("AES-256-GCM"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_IV, const_cast<unsigned char*>(kIv), 16),
        OSSL_PARAM_construct_end()};
    std::size_t n = 0;
    if (EVP_MAC_init(ctx.get(), kKey, 32, params) != 1 || EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1 ||
        EVP_MAC_final(ctx.get(), tag, &n, 16) != 1) {
      state.SkipWithError("GMAC failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPlainChunk));
}

// CTR alone, which decides whether the plain CTR streams would gain from
// the engine.
void BM_EngineCtr(benchmark::State& state, EngineTier tier) {
  const auto* functions = quorvantix::engine::tier_functions(tier);
  std::vector<unsigned char> in(kPlainChunk, 0x61), out(kPlainChunk);
  for (auto _ : state) {
    quorvantix::engine::ChunkCipher(*functions, kKey, 32).ctr({kIv, 0}, in.data(), in.size(), out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPlainChunk));
}

void BM_EvpCtr(benchmark::State& state) {
  std::vector<unsigned char> in(kPlainChunk, 0x61), out(kPlainChunk);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> ctr(EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr),
                                                               EVP_CIPHER_free);
  for (auto _ : state) {
    int n = 0;
    if (EVP_EncryptInit_ex2(ctx.get(), ctr.get(), kKey, kIv, nullptr) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(kPlainChunk)) != 1) {
      state.SkipWithError("CTR failed");
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPlainChunk));
}

// The fused encrypt loop on data that stays in each core's own cache: how
// far the cores themselves scale, with no memory traffic to share. On a
// virtual machine whose cores slow down as more of them are busy, this is
// the ceiling for every scaling figure here.
void BM_EngineInCache(benchmark::State& state, EngineTier tier) {
  constexpr std::size_t kBytes = 256 << 10;
  const auto* functions = quorvantix::engine::tier_functions(tier);
  const quorvantix::engine::ChunkCipher cipher(*functions, kKey, 32);
  std::vector<unsigned char> in(kBytes, 0x61), out(kBytes);
  unsigned char tag[16];
  for (auto _ : state) {
    cipher.encrypt_and_tag({kIv, 0}, kIv, in.data(), kBytes, out.data(), tag);
    benchmark::DoNotOptimize(tag);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

// Copying a chunk: the memory bandwidth that bounds the scaling.
void BM_Memcpy(benchmark::State& state) {
  std::vector<unsigned char> in(kPlainChunk, 0x61), out(kPlainChunk);
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), kPlainChunk);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPlainChunk));
}

// Keeps each run's bytes per second, as the median and the best of the
// repetitions (on a shared machine other work only ever slows a run down),
// for the ratios printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const auto rate = run.counters.find("bytes_per_second");
      if (rate == run.counters.end()) continue;
      Rates& r = rates_[run.run_name.str()];
      if (run.run_type == Run::RT_Iteration) {
        if (r.median == 0) r.median = rate->second.value;
      } else if (run.aggregate_name == "median") {
        r.median = rate->second.value;
      } else if (run.aggregate_name == "max") {
        r.best = rate->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratio(const std::string& what, const std::string& ours, const std::string& baseline) const {
    const auto a = rates_.find(ours), b = rates_.find(baseline);
    if (a == rates_.end() || b == rates_.end()) return;
    if (a->second.best == 0 || b->second.best == 0) {  // no repetitions to pick from
      std::printf("  %-58s %6.2f          (median %.2f / %.2f GB/s)\n", what.c_str(),
                  a->second.median / b->second.median, a->second.median / 1e9, b->second.median / 1e9);
      return;
    }
    std::printf("  %-58s %6.2f %6.2f   (best %.2f / %.2f GB/s)\n", what.c_str(), a->second.median / b->second.median,
                a->second.best / b->second.best, a->second.best / 1e9, b->second.best / 1e9);
  }

 private:
  struct Rates {
    double median = 0, best = 0;
  };
  std::map<std::string, Rates> rates_;
};

// add_one_core registers a one-core run: timed by CPU time, so that waiting
// for a core does not count, with the best repetition beside the median.
template <typename... Args>
void add_one_core(const std::string& name, Args&&... args) {
  benchmark::RegisterBenchmark(name.c_str(), std::forward<Args>(args)...)
      ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });
}

std::string key_label(unsigned key_size) { return key_size == 32 ? "aes256" : "aes128"; }

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const std::string tier = quorvantix::cpu_engine_tier();
  benchmark::AddCustomContext("cpu_engine_tier", tier);

  // The tiers to compare: the one this CPU runs, and EVP.
  std::vector<EngineTier> tiers = {quorvantix::engine::process_tier().tier};
  if (tiers[0] != EngineTier::kEvp) tiers.push_back(EngineTier::kEvp);
  for (const unsigned key_size : {32u, 16u}) {
    const std::string k = key_label(key_size);
    for (const EngineTier t : tiers) {
      const std::string n = tier_name(t);
      add_one_core("chunk_encrypt/" + k + "/" + n, BM_ChunkEncrypt, key_size, t);
      add_one_core("chunk_decrypt/" + k + "/" + n, BM_ChunkDecrypt, key_size, t, false);
      add_one_core("chunk_decrypt_in_place/" + k + "/" + n, BM_ChunkDecrypt, key_size, t, true);
    }
    add_one_core("evp_gcm_encrypt/" + k, BM_Gcm, key_size, true);
    add_one_core("evp_gcm_decrypt/" + k, BM_Gcm, key_size, false);
  }
  if (tiers[0] != EngineTier::kEvp) {
    add_one_core("ghash/" + tier, BM_EngineGmac, tiers[0]);
    add_one_core("ctr/aes256/" + tier, BM_EngineCtr, tiers[0]);
  }
  add_one_core("ghash/evp_gmac", BM_EvpGmac);
  add_one_core("ctr/aes256/evp", BM_EvpCtr);

  // Scaling on the tier this CPU runs: aggregate bytes per second with 1,
  // 2, 4, ... threads; and at 1 and 8 on the EVP tier, the reference.
  for (const EngineTier t : tiers) {
    const std::string n = tier_name(t);
    auto* encrypt = benchmark::RegisterBenchmark(("scaling/chunk_encrypt/" + n).c_str(), BM_ChunkEncrypt, 32u, t);
    auto* decrypt = benchmark::RegisterBenchmark(("scaling/chunk_decrypt/" + n).c_str(), BM_ChunkDecrypt, 32u, t, false);
    for (auto* b : {encrypt, decrypt}) {
      if (t == tiers[0]) {
        b->ThreadRange(1, 16);
      } else {
        b->Threads(1)->Threads(8);
      }
      b->UseRealTime();
    }
  }
  benchmark::RegisterBenchmark("scaling/memcpy", BM_Memcpy)->ThreadRange(1, 16)->UseRealTime();
  if (tiers[0] != EngineTier::kEvp) {
    benchmark::RegisterBenchmark(("scaling/in_cache/" + tier).c_str(), BM_EngineInCache, tiers[0])
        ->ThreadRange(1, 16)
        ->UseRealTime();
  }

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\nRatios of bytes per second (one core: CPU time; scaling: real time), 16 MiB chunks, CPU engine tier %s\n"
              "  %-58s %6s %6s\n",
              tier.c_str(), "", "median", "best");
  for (const unsigned key_size : {32u, 16u}) {
    const std::string k = key_label(key_size);
    for (const EngineTier t : tiers) {
      const std::string n = tier_name(t);
      reporter.print_ratio("encrypt " + k + " " + n + " / EVP GCM", "chunk_encrypt/" + k + "/" + n,
                           "evp_gcm_encrypt/" + k);
      reporter.print_ratio("decrypt " + k + " " + n + " / EVP GCM", "chunk_decrypt/" + k + "/" + n,
                           "evp_gcm_decrypt/" + k);
      reporter.print_ratio("decrypt in place " + k + " " + n + " / EVP GCM",
                           "chunk_decrypt_in_place/" + k + "/" + n,
                           "evp_gcm_decrypt/" + k);
    }
  }
  reporter.print_ratio("GHASH " + tier + " / EVP GMAC", "ghash/" + tier, "ghash/evp_gmac");
  reporter.print_ratio("CTR alone aes256 " + tier + " / EVP CTR", "ctr/aes256/" + tier, "ctr/aes256/evp");
  std::vector<std::string> scaled = {"memcpy"};
  if (tiers[0] != EngineTier::kEvp) scaled.push_back("in_cache/" + tier);
  for (const EngineTier t : tiers) {
    for (const char* op : {"chunk_encrypt/", "chunk_decrypt/"}) scaled.push_back(op + std::string(tier_name(t)));
  }
  for (const std::string& op : scaled) {
    const std::string base = "scaling/" + op + "/real_time/threads:";
    reporter.print_ratio("scaling " + op + ", 8 threads / 1", base + "8", base + "1");
  }
  benchmark::Shutdown();
  return 0;
}

// The chunk encrypter and decrypter against OpenSSL's single-pass
// AES-256-GCM over the same 16 MiB chunks, on one core; and their scaling
// with threads on one file, beside memcpy bandwidth in the same run.
//
//   ctr_mac_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

#include "bench/bench_keys.h"
#include "quorvantix/ctr_mac.h"

namespace {

using quorvantix::bench::kIv;
using quorvantix::bench::kKey;

constexpr unsigned long kChunk = 16ul << 20;
constexpr unsigned long kPlainChunk = kChunk - 16;

// A header for a file of a million chunks, made without a KMS: the geometry
// and the key are set directly.
CtrMacHeader bench_header() {
  CtrMacHeader h;
  h.header_size = 4096;
  h.cipher_chunk_size = kChunk;
  h.plain_chunk_size = kPlainChunk;
  h.chunk_count = 1 << 20;
  h.cipher_total_size = h.chunk_count * kChunk;
  h.plain_total_size = h.chunk_count * kPlainChunk - h.header_size;
  std::memcpy(h.key, kKey, 32);
  std::memcpy(h.iv, kIv, 16);
  return h;
}

// The plain start of chunk 1 + |k|: a whole chunk of kPlainChunk bytes.
unsigned long plain_start(unsigned long k) { return (k + 1) * kPlainChunk - 4096; }

void BM_ChunkEncrypt(benchmark::State& state) {
  const CtrMacHeader header = bench_header();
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

void BM_ChunkDecrypt(benchmark::State& state) {
  const CtrMacHeader header = bench_header();
  const unsigned long k = static_cast<unsigned long>(state.thread_index()) << 16;
  std::vector<unsigned char> plain(kPlainChunk, 0x61), stored(kChunk), out(kPlainChunk);
  unsigned long written = 0;
  CtrMacEncrypter(header, plain_start(k)).encrypt_chunk_update(plain.data(), kPlainChunk, stored.data(), &written);
  const unsigned long cipher_start = (k + 1) * kChunk;
  for (auto _ : state) {
    CtrMacDecrypter decrypter(header, cipher_start);
    if (decrypter.decrypt_chunk_update(stored.data(), kChunk, out.data(), &written) != 1) {
      state.SkipWithError("decrypt_chunk_update failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPlainChunk));
}

// OpenSSL's AES-256-GCM in one pass over the same bytes, tag included.
void BM_Gcm(benchmark::State& state, bool encrypt) {
  std::vector<unsigned char> in(kPlainChunk, 0x61), out(kPlainChunk + 16);
  unsigned char tag[16] = {};
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> gcm(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr),
                                                               EVP_CIPHER_free);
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

// Copying a chunk: the memory bandwidth that bounds the scaling.
void BM_Memcpy(benchmark::State& state) {
  std::vector<unsigned char> in(kPlainChunk, 0x61), out(kPlainChunk);
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), kPlainChunk);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPlainChunk));
}

BENCHMARK(BM_ChunkEncrypt)->UseRealTime();
BENCHMARK(BM_ChunkDecrypt)->UseRealTime();
BENCHMARK_CAPTURE(BM_Gcm, aes256gcm_encrypt, true)->UseRealTime();
BENCHMARK_CAPTURE(BM_Gcm, aes256gcm_decrypt, false)->UseRealTime();

// Scaling: aggregate bytes per second with 1, 2, 4, ... threads.
BENCHMARK(BM_ChunkEncrypt)->Name("scaling/chunk_encrypt")->ThreadRange(1, 16)->UseRealTime();
BENCHMARK(BM_ChunkDecrypt)->Name("scaling/chunk_decrypt")->ThreadRange(1, 16)->UseRealTime();
BENCHMARK(BM_Memcpy)->Name("scaling/memcpy")->ThreadRange(1, 16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

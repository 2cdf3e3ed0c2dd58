// What the CPU and the operating system let the engine tiers use: CPUID for
// the instructions, XGETBV for the register state the OS saves.
#ifndef QUORVANTIX_AES_CPU_SRC_ENGINE_CPU_FEATURES_H_
#define QUORVANTIX_AES_CPU_SRC_ENGINE_CPU_FEATURES_H_

#include <string>

namespace quorvantix::engine {

struct CpuFeatures {
  bool sse_state = false;  // XMM registers saved by the OS
  bool avx_state = false;  // and the upper halves of YMM, which VEX code needs
  bool avx = false;
  bool ssse3 = false;
  bool sse41 = false;
  bool aesni = false;
  bool pclmulqdq = false;
};

// detect_cpu_features reads this CPU once; all false off x86-64.
CpuFeatures detect_cpu_features();

// The features of the AES-NI + PCLMULQDQ tier (VEX-encoded, so AVX too)
// that |cpu| lacks, by their
// usual names separated by ", "; empty when it has them all.
std::string missing_for_aesni_pclmul(const CpuFeatures& cpu);

}  // namespace quorvantix::engine

#endif  // QUORVANTIX_AES_CPU_SRC_ENGINE_CPU_FEATURES_H_

#include "aes_cpu/src/engine/cpu_features.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace quorvantix::engine {

CpuFeatures detect_cpu_features() {
  CpuFeatures f;
#if defined(__x86_64__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return f;
  f.pclmulqdq = ecx & (1u << 1);
  f.ssse3 = ecx & (1u << 9);
  f.sse41 = ecx & (1u << 19);
  f.aesni = ecx & (1u << 25);
  f.avx = ecx & (1u << 28);
  const bool osxsave = ecx & (1u << 27);
  // Every x86-64 OS saves the XMM registers (FXSAVE); where XSAVE is
  // enabled, XCR0 says which register state it saves, and is believed. The
  // YMM state is there only if XCR0 says so.
  f.sse_state = true;
  if (osxsave) {
    unsigned xcr0_lo = 0, xcr0_hi = 0;
    __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
    f.sse_state = xcr0_lo & (1u << 1);
    f.avx_state = f.sse_state && (xcr0_lo & (1u << 2));
  }
#endif
  return f;
}

std::string missing_for_aesni_pclmul(const CpuFeatures& cpu) {
  std::string missing;
  auto need = [&](bool have, const char* name) {
    if (have) return;
    if (!missing.empty()) missing += ", ";
    missing += name;
  };
#if !defined(__x86_64__)
  need(false, "x86-64");
#endif
  need(cpu.sse_state, "OS support for XMM state");
  need(cpu.avx_state, "OS support for YMM state");
  need(cpu.avx, "AVX");
  need(cpu.ssse3, "SSSE3");
  need(cpu.sse41, "SSE4.1");
  need(cpu.aesni, "AES-NI");
  need(cpu.pclmulqdq, "PCLMULQDQ");
  return missing;
}

}  // namespace quorvantix::engine

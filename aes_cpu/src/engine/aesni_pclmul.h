// The AES-NI + PCLMULQDQ tier, on 128-bit registers.
#ifndef QUORVANTIX_AES_CPU_SRC_ENGINE_AESNI_PCLMUL_H_
#define QUORVANTIX_AES_CPU_SRC_ENGINE_AESNI_PCLMUL_H_

#include "aes_cpu/src/engine/engine.h"

namespace quorvantix::engine {

// Null where the build has no x86-64 code.
const TierFunctions* aesni_pclmul_functions();

}  // namespace quorvantix::engine

#endif  // QUORVANTIX_AES_CPU_SRC_ENGINE_AESNI_PCLMUL_H_

// The known answers a tier must give before the engine uses it.
#ifndef QUORVANTIX_AES_CPU_SRC_ENGINE_SELF_TEST_H_
#define QUORVANTIX_AES_CPU_SRC_ENGINE_SELF_TEST_H_

#include "aes_cpu/src/engine/engine.h"

namespace quorvantix::engine {

// passes_self_test encrypts, tags and decrypts chunks whose counter carries
// across the 64-bit boundary and wraps at 2^128, for both key sizes.
bool passes_self_test(const TierFunctions& tier);

}  // namespace quorvantix::engine

#endif  // QUORVANTIX_AES_CPU_SRC_ENGINE_SELF_TEST_H_

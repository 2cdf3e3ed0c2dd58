// Which engine tier runs: chosen once per process from what the CPU offers,
// after the chosen tier has given its known answers; a test or benchmark may
// force another one.
#ifndef QUORVANTIX_AES_CPU_SRC_ENGINE_TIER_H_
#define QUORVANTIX_AES_CPU_SRC_ENGINE_TIER_H_

#include <string>

#include "aes_cpu/src/engine/cpu_features.h"
#include "aes_cpu/src/engine/engine.h"

namespace quorvantix::engine {

// "evp", "aesni-pclmul-128".
const char* tier_name(EngineTier tier);

struct TierChoice {
  EngineTier tier = EngineTier::kEvp;
  // Set when a tier the CPU has failed its self-test and the choice fell
  // back below it: why, in one line.
  std::string fallback_reason;
};

// choose_tier takes the best tier |cpu| can run whose functions pass
// |passes|, falling back one tier at a time.
TierChoice choose_tier(const CpuFeatures& cpu, bool (*passes)(const TierFunctions&));

// The choice for this process, made on first use.
const TierChoice& process_tier();

// What this CPU lacks for |tier|, empty when it can run it (the EVP tier
// always can).
std::string missing_features(EngineTier tier);

// The tier that chunk objects constructed from now on use: the forced one
// if any, else process_tier().
EngineTier active_tier();

// force_tier makes active_tier() return |tier| (tests, benchmarks). Refused,
// returning what the CPU lacks, when it cannot run the tier.
std::string force_tier(EngineTier tier);
void clear_forced_tier();

}  // namespace quorvantix::engine

#endif  // QUORVANTIX_AES_CPU_SRC_ENGINE_TIER_H_

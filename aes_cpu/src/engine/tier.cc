/*
 * Picks the engine tier by walking a best-first list and keeping the first entry that has code in
 * this build, finds its CPU features and passes the known answers. The CPU probe and the choice
 * are each made once, in function-local statics, while a forced tier sits in an atomic that
 * active_tier consults first. Forcing goes through the feature check but not the known answers.
 */
#include "aes_cpu/src/engine/tier.h"

#include <atomic>

#include "aes_cpu/src/engine/aesni_pclmul.h"
#include "aes_cpu/src/engine/self_test.h"
#include "quorvantix/cpu_engine.h"

namespace quorvantix::engine {
namespace {

// The tiers above EVP, best first.
constexpr EngineTier kEngineTiers[] = {EngineTier::kAesniPclmul128};

std::string missing_on(EngineTier tier, const CpuFeatures& cpu) {
  switch (tier) {
    case EngineTier::kEvp: return {};
    case EngineTier::kAesniPclmul128: return missing_for_aesni_pclmul(cpu);
  }
  // Reached only by a value outside the enum; the non-empty text makes such a tier count as one
  // that cannot run.
  return "an unknown tier";
}

const CpuFeatures& this_cpu() {
  static const CpuFeatures cpu = detect_cpu_features();
  return cpu;
}

// kNoForcedTier, or the EngineTier value that force_tier set.
constexpr int kNoForcedTier = -1;
std::atomic<int> forced_tier{kNoForcedTier};

}  // namespace

const TierFunctions* tier_functions(EngineTier tier) {
  switch (tier) {
    case EngineTier::kEvp: return nullptr;
    case EngineTier::kAesniPclmul128: return aesni_pclmul_functions();
  }
  return nullptr;
}

const char* tier_name(EngineTier tier) {
  switch (tier) {
    case EngineTier::kEvp: return "evp";
    case EngineTier::kAesniPclmul128: return "aesni-pclmul-128";
  }
  return "unknown";
}

TierChoice choose_tier(const CpuFeatures& cpu, bool (*passes)(const TierFunctions&)) {
  TierChoice choice;
  for (const EngineTier tier : kEngineTiers) {
    const TierFunctions* functions = tier_functions(tier);
    if (functions == nullptr || !missing_on(tier, cpu).empty()) continue;
    if (passes(*functions)) {
      choice.tier = tier;
      return choice;
    }
    // Keeps the first failure, so the reason names the best tier that failed.
    if (choice.fallback_reason.empty()) {
      choice.fallback_reason = std::string("CPU engine tier ") + tier_name(tier) +
                               " gave wrong known answers; using a lower tier";
    }
  }
  // No listed tier was taken, so choice.tier still holds its kEvp default.
  return choice;
}

const TierChoice& process_tier() {
  static const TierChoice choice = choose_tier(this_cpu(), passes_self_test);
  return choice;
}

std::string missing_features(EngineTier tier) {
  // EVP is exempt because its null functions are normal, not a sign of absent code.
  if (tier != EngineTier::kEvp && tier_functions(tier) == nullptr) return "this build's code for the tier";
  return missing_on(tier, this_cpu());
}

EngineTier active_tier() {
  const int forced = forced_tier.load();
  return forced == kNoForcedTier ? process_tier().tier : static_cast<EngineTier>(forced);
}

std::string force_tier(EngineTier tier) {
  std::string missing = missing_features(tier);
  // A refused tier leaves any earlier forced one in place.
  if (missing.empty()) forced_tier.store(static_cast<int>(tier));
  return missing;
}

void clear_forced_tier() { forced_tier.store(kNoForcedTier); }

}  // namespace quorvantix::engine

std::string quorvantix::cpu_engine_tier() { return engine::tier_name(engine::active_tier()); }

// Linked into a test program, runs all its chunk objects on the EVP tier:
// the path of CPUs that have none of the engine's instruction sets.
#include <gtest/gtest.h>

#include "aes_cpu/src/engine/tier.h"

namespace {

class EvpTierEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(quorvantix::engine::force_tier(quorvantix::engine::EngineTier::kEvp), ""); }
  void TearDown() override { quorvantix::engine::clear_forced_tier(); }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new EvpTierEnvironment);

}  // namespace

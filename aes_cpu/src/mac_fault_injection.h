// A test hook of the chunk encrypter and decrypter: makes a step of the next
// GMAC fail, so that the refusal of a chunk, and the rollback after a CTR
// pass that had already run, can be checked against an uninterrupted run.
#ifndef QUORVANTIX_AES_CPU_SRC_MAC_FAULT_INJECTION_H_
#define QUORVANTIX_AES_CPU_SRC_MAC_FAULT_INJECTION_H_

namespace quorvantix {

enum class MacStep { kFetch, kFinal };

void inject_mac_failure(MacStep step);
// take_mac_failure is true once for each injected failure of |step|.
bool take_mac_failure(MacStep step);

}  // namespace quorvantix

#endif  // QUORVANTIX_AES_CPU_SRC_MAC_FAULT_INJECTION_H_

/*
 * Binds an expanded key schedule to the tier that made it, from construction until the destructor
 * cleanses it.
 */
#include "aes_cpu/src/engine/engine.h"

#include <openssl/crypto.h>

namespace quorvantix::engine {

ChunkCipher::ChunkCipher(const TierFunctions& tier, const unsigned char* key, unsigned key_size)
    : tier_(tier) {
  tier_.expand_key(key, key_size, &key_);
}

ChunkCipher::~ChunkCipher() { OPENSSL_cleanse(&key_, sizeof key_); }

}  // namespace quorvantix::engine

// Which CPU engine the chunk encrypter and decrypter use in this process.
#ifndef QUORVANTIX_CPU_ENGINE_H_
#define QUORVANTIX_CPU_ENGINE_H_

#include <string>

#include "quorvantix/export.h"

namespace quorvantix {

// cpu_engine_tier names the tier chosen for this CPU: "aesni-pclmul-128"
// (AES-NI and PCLMULQDQ on 128-bit registers) or "evp" (OpenSSL's EVP
// calls). The choice is made once per process, on first use, and includes
// a known-answer self-test of the tier.
QVX_EXPORT std::string cpu_engine_tier();

}  // namespace quorvantix

#endif  // QUORVANTIX_CPU_ENGINE_H_

// The KMS calls that the header classes make: KmsClient::encrypt and decrypt
// as the two-argument overloads behave (the same records, and the JSON
// library's errors let through as they came), that also say why a call
// returned 0, so a header can carry the reason in its HeaderError without a
// second request.
#ifndef QUORVANTIX_UTILS_SRC_KMS_CALLS_H_
#define QUORVANTIX_UTILS_SRC_KMS_CALLS_H_

#include <string>
#include <vector>

#include "quorvantix/kms_client.h"

namespace quorvantix {

int wrap_with_kms(const KmsClient& kms, const std::vector<unsigned char>& plaintext,
                  std::string& blob, KmsFailure& failure);
int unwrap_with_kms(const KmsClient& kms, const std::string& blob,
                    std::vector<unsigned char>& plaintext, KmsFailure& failure);

}  // namespace quorvantix

#endif  // QUORVANTIX_UTILS_SRC_KMS_CALLS_H_

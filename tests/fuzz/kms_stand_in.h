// The KMS as the fuzz targets see it. kms_stand_in.cc defines KmsClient's
// functions and is linked in place of utils/src/kms_client.cc, so the header
// parsers run without a network and a target chooses what the "service"
// answers to an unwrap.
#ifndef QUORVANTIX_TESTS_FUZZ_KMS_STAND_IN_H_
#define QUORVANTIX_TESTS_FUZZ_KMS_STAND_IN_H_

#include <cstddef>
#include <cstdint>

class KmsClient;

namespace fuzz {

// What KmsClient::decrypt does next.
enum class KmsAnswer : std::uint8_t {
  kKey32,        // returns 1 with the fixed 32-byte key
  kKey16,        // returns 1 with the first 16 bytes of it
  kKey24,        // returns 1 with a key of a length no mode uses
  kRefused,      // returns 0, as for a service error document
  kNotJson,      // throws the JSON library's parse error, as for an HTML page
};

// kms_answer_from maps any byte onto an answer, most often to a usable key.
KmsAnswer kms_answer_from(std::uint8_t byte);
void set_kms_answer(KmsAnswer answer);

// The fixed key: decrypt answers with its first 16, 24 or 32 bytes.
constexpr std::size_t kStandInKeySize = 32;
extern const unsigned char kStandInKey[kStandInKeySize];

// One client for every call of a target; its constructor touches no network.
const KmsClient& stand_in_kms();

}  // namespace fuzz

#endif  // QUORVANTIX_TESTS_FUZZ_KMS_STAND_IN_H_

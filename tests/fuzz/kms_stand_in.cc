// Link-time stand-in for utils/src/kms_client.cc: every symbol that file
// defines, with answers chosen by the fuzz target instead of a remote KMS.
#include "tests/fuzz/kms_stand_in.h"

#include <nlohmann/json.hpp>

#include "quorvantix/kms_client.h"

const char* defaultKmsHost = "kms.invalid";

namespace fuzz {
namespace {
KmsAnswer next_answer = KmsAnswer::kKey32;
}  // namespace

const unsigned char kStandInKey[kStandInKeySize] = {
    0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae, 0xf0, 0x85, 0x7d, 0x77, 0x81,
    0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61, 0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};

KmsAnswer kms_answer_from(std::uint8_t byte) {
  switch (byte % 16) {
    case 13: return KmsAnswer::kKey24;
    case 14: return KmsAnswer::kRefused;
    case 15: return KmsAnswer::kNotJson;
    default: return byte % 2 == 0 ? KmsAnswer::kKey32 : KmsAnswer::kKey16;
  }
}

void set_kms_answer(KmsAnswer answer) { next_answer = answer; }

const KmsClient& stand_in_kms() {
  static const KmsClient kms("fuzz-region", "fuzz-id", "fuzz-secret", "fuzz-ring", "fuzz-key");
  return kms;
}

}  // namespace fuzz

KmsClient::KmsClient(std::string region, std::string access_key_id,
                     std::string secret_access_key, std::string keyring_name,
                     std::string key_name)
    : KmsClient(std::move(region), std::move(access_key_id), std::move(secret_access_key),
                std::move(keyring_name), std::move(key_name), KmsEndpoint{defaultKmsHost, ""}) {}

KmsClient::KmsClient(std::string region, std::string access_key_id,
                     std::string secret_access_key, std::string keyring_name,
                     std::string key_name, KmsEndpoint endpoint)
    : region(std::move(region)),
      access_key_id(std::move(access_key_id)),
      secret_access_key(std::move(secret_access_key)),
      host(std::move(endpoint.host)),
      service("kms"),
      keyring_name(std::move(keyring_name)),
      key_name(std::move(key_name)),
      ca_file(std::move(endpoint.ca_file)),
      request_deadline(endpoint.request_deadline) {}

KmsClient::~KmsClient() = default;

// Wrapping always succeeds with a fixed text: the writers need only a blob.
int KmsClient::encrypt(const std::vector<unsigned char>&, std::string& blob) const {
  blob = "fuzz-wrapped-key";
  return 1;
}

int KmsClient::encrypt(const std::vector<unsigned char>& plaintext, std::string& blob,
                       KmsFailure& failure) const {
  failure = KmsFailure{};
  return encrypt(plaintext, blob);
}

int KmsClient::decrypt(std::string blob, std::vector<unsigned char>& plaintext) const {
  KmsFailure failure;
  if (decrypt(std::move(blob), plaintext, failure) == 1) return 1;
  // As the real client: an answer that is not JSON ends the call with the
  // JSON library's error.
  if (failure.kind == KmsFailure::Kind::kBadAnswer) {
    (void)nlohmann::json::parse(failure.body_excerpt);
  }
  return 0;
}

int KmsClient::decrypt(std::string, std::vector<unsigned char>& plaintext,
                       KmsFailure& failure) const {
  using fuzz::KmsAnswer;
  failure = KmsFailure{};
  std::size_t key_size = 0;
  switch (fuzz::next_answer) {
    case KmsAnswer::kKey32: key_size = 32; break;
    case KmsAnswer::kKey16: key_size = 16; break;
    case KmsAnswer::kKey24: key_size = 24; break;
    case KmsAnswer::kRefused:
      failure.kind = KmsFailure::Kind::kRefused;
      failure.service_code = "AccessDenied";
      return 0;
    case KmsAnswer::kNotJson:
      failure.kind = KmsFailure::Kind::kBadAnswer;
      failure.body_excerpt = "<html>502 Bad Gateway</html>";
      return 0;
  }
  plaintext.assign(fuzz::kStandInKey, fuzz::kStandInKey + key_size);
  return 1;
}

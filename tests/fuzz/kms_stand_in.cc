// Link-time stand-in for utils/src/kms_client.cc: every symbol that file
// defines (KmsClient's and the header classes' calls of utils/src/kms_calls.h),
// with answers chosen by the fuzz target instead of a remote KMS.
#include "tests/fuzz/kms_stand_in.h"

#include <nlohmann/json.hpp>

#include "quorvantix/kms_client.h"
#include "utils/src/kms_calls.h"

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

namespace {

// unwrap answers as the service the target chose. An answer that is not
// JSON ends the call with the JSON library's error when |json_errors_throw|,
// as in the real client's calls that let it through; else it is reported.
int unwrap(std::vector<unsigned char>& plaintext, KmsFailure& failure, bool json_errors_throw) {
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
      if (json_errors_throw) (void)nlohmann::json::parse(failure.body_excerpt);
      return 0;
  }
  plaintext.assign(fuzz::kStandInKey, fuzz::kStandInKey + key_size);
  return 1;
}

}  // namespace

int KmsClient::decrypt(std::string, std::vector<unsigned char>& plaintext) const {
  KmsFailure failure;
  return unwrap(plaintext, failure, /*json_errors_throw=*/true);
}

int KmsClient::decrypt(std::string, std::vector<unsigned char>& plaintext,
                       KmsFailure& failure) const {
  return unwrap(plaintext, failure, /*json_errors_throw=*/false);
}

namespace quorvantix {

int wrap_with_kms(const KmsClient& kms, const std::vector<unsigned char>& plaintext,
                  std::string& blob, KmsFailure& failure) {
  return kms.encrypt(plaintext, blob, failure);
}

int unwrap_with_kms(const KmsClient&, const std::string&, std::vector<unsigned char>& plaintext,
                    KmsFailure& failure) {
  return unwrap(plaintext, failure, /*json_errors_throw=*/true);
}

}  // namespace quorvantix

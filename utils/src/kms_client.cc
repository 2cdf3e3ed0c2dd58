// KmsClient: wrapping and unwrapping data keys with the KMS's Encrypt and
// Decrypt actions.
#include "quorvantix/kms_client.h"

#include <curl/curl.h>
#include <glog/logging.h>
#include <openssl/crypto.h>

#include <string_view>

#include "quorvantix/base64.h"
#include "utils/src/http_exchange.h"
#include "utils/src/kms_calls.h"
#include "utils/src/kms_response.h"
#include "utils/src/wiping_allocator.h"

using quorvantix::KmsReading;
using quorvantix::StringMap;
using quorvantix::WipedJson;
using quorvantix::WipedString;

const char* defaultKmsHost = "kms.internal";

namespace {

const char kApiVersion[] = "2021-02-18";
const HttpConfig kTransfer{/*connect_timeout=*/10, /*low_speed_time=*/60,
                           /*keepalive_idle=*/30, /*ca_file=*/""};

// ScopedWipe wipes a std::string that held key material when it goes out of
// scope. The string must not grow meanwhile, or its old buffer escapes.
class ScopedWipe {
 public:
  explicit ScopedWipe(std::string& text) : text_(text) {}
  ~ScopedWipe() { OPENSSL_cleanse(text_.data(), text_.size()); }
  ScopedWipe(const ScopedWipe&) = delete;
  ScopedWipe& operator=(const ScopedWipe&) = delete;

 private:
  std::string& text_;
};

// One kind of KMS call: its name in the log records, its query and the
// member of "Result" that carries its answer.
struct Call {
  const char* name;
  StringMap query;
  const char* member;
};

// call_kms sends one signed request with |document| as its body and reads
// the answer, writing the log records of a failed transfer or a document
// without the expected member. Every copy of the request and answer bodies is
// wiped before it is freed: either may carry a data key.
KmsReading call_kms(const KmsClient& kms, Call call, const WipedJson& document) {
  const WipedString wiped_body = document.dump();  // compact: no white space
  std::string body(wiped_body.begin(), wiped_body.end());
  const ScopedWipe wipe_body(body);
  const StringMap headers = {{"content-type", "application/json"},
                             {"content-length", std::to_string(body.size())}};
  call.query["Version"] = kApiVersion;
  const auto request = build_request(kms.region, kms.service, kms.access_key_id,
                                     kms.secret_access_key, "https", "POST", kms.host,
                                     /*path=*/"", call.query, headers, body);
  const ScopedWipe wipe_request(request->body);
  HttpConfig config = kTransfer;
  config.ca_file = kms.ca_file;
  const long deadline_ms = kms.request_deadline.count() > 0 ? kms.request_deadline.count() : 0;
  const quorvantix::HttpExchange answer =
      quorvantix::post_exchange(config, *request, {deadline_ms, kKmsMaxResponseBytes});

  KmsReading reading = quorvantix::read_kms_response(
      answer.code, answer.status, std::string_view(answer.body.data(), answer.body.size()),
      call.member);
  if (answer.code != 0) {
    LOG(WARNING) << "KmsClient::" << call.name << " response code: " << answer.code;
  } else if (!reading.text && !reading.json_error) {
    LOG(WARNING) << "KmsClient::" << call.name << " response body: "
                 << std::string_view(answer.body.data(), answer.body.size());
  }
  return reading;
}

// What a call does with an answer that the JSON library refused.
enum class JsonErrors {
  kThrow,   // let the JSON library's error propagate as it came
  kReport,  // return 0 with the failure of kind kBadAnswer
};

// accept tells whether a call succeeded, hands its failure to |failure| when
// there is one, and throws or reports a JSON error as |json_errors| says.
bool accept(KmsReading& reading, KmsFailure* failure, JsonErrors json_errors) {
  if (failure != nullptr) *failure = std::move(reading.failure);
  if (json_errors == JsonErrors::kThrow && reading.json_error) {
    std::rethrow_exception(reading.json_error);
  }
  return reading.text.has_value();
}

int encrypt_with(const KmsClient& kms, const std::vector<unsigned char>& plaintext,
                 std::string& blob, KmsFailure* failure, JsonErrors json_errors) {
  std::string text = base64_encode(plaintext);
  const ScopedWipe wipe_text(text);
  KmsReading reading = call_kms(kms,
                                {"encrypt",
                                 {{"Action", "Encrypt"},
                                  {"KeyringName", kms.keyring_name},
                                  {"KeyName", kms.key_name}},
                                 "CiphertextBlob"},
                                {{"Plaintext", WipedString(text.begin(), text.end())}});
  if (!accept(reading, failure, json_errors)) return 0;
  blob.assign(reading.text->begin(), reading.text->end());
  return 1;
}

int decrypt_with(const KmsClient& kms, const std::string& blob,
                 std::vector<unsigned char>& plaintext, KmsFailure* failure,
                 JsonErrors json_errors) {
  KmsReading reading = call_kms(kms, {"decrypt", {{"Action", "Decrypt"}}, "Plaintext"},
                                {{"CiphertextBlob", WipedString(blob.begin(), blob.end())}});
  if (!accept(reading, failure, json_errors)) return 0;
  std::string text(reading.text->begin(), reading.text->end());
  const ScopedWipe wipe_text(text);
  plaintext = base64_decode(text);
  return 1;
}

}  // namespace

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
      request_deadline(endpoint.request_deadline) {
  curl_global_init(CURL_GLOBAL_ALL);
}

KmsClient::~KmsClient() {
  curl_global_cleanup();
  OPENSSL_cleanse(secret_access_key.data(), secret_access_key.size());
}

int KmsClient::encrypt(const std::vector<unsigned char>& plaintext, std::string& blob) const {
  return encrypt_with(*this, plaintext, blob, nullptr, JsonErrors::kThrow);
}

int KmsClient::encrypt(const std::vector<unsigned char>& plaintext, std::string& blob,
                       KmsFailure& failure) const {
  return encrypt_with(*this, plaintext, blob, &failure, JsonErrors::kReport);
}

int KmsClient::decrypt(std::string blob, std::vector<unsigned char>& plaintext) const {
  return decrypt_with(*this, blob, plaintext, nullptr, JsonErrors::kThrow);
}

int KmsClient::decrypt(std::string blob, std::vector<unsigned char>& plaintext,
                       KmsFailure& failure) const {
  return decrypt_with(*this, blob, plaintext, &failure, JsonErrors::kReport);
}

namespace quorvantix {

int wrap_with_kms(const KmsClient& kms, const std::vector<unsigned char>& plaintext,
                  std::string& blob, KmsFailure& failure) {
  return encrypt_with(kms, plaintext, blob, &failure, JsonErrors::kThrow);
}

int unwrap_with_kms(const KmsClient& kms, const std::string& blob,
                    std::vector<unsigned char>& plaintext, KmsFailure& failure) {
  return decrypt_with(kms, blob, plaintext, &failure, JsonErrors::kThrow);
}

}  // namespace quorvantix

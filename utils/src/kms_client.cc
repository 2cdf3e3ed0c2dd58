// KmsClient: wrapping and unwrapping data keys with the KMS's Encrypt and
// Decrypt actions.
#include "quorvantix/kms_client.h"

#include <curl/curl.h>
#include <glog/logging.h>
#include <openssl/crypto.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "quorvantix/base64.h"

using quorvantix::StringMap;

const char* defaultKmsHost = "kms.internal";

namespace {

const char kApiVersion[] = "2021-02-18";
const HttpConfig kTransfer{/*connect_timeout=*/10, /*low_speed_time=*/60,
                           /*keepalive_idle=*/30, /*ca_file=*/""};

// call_kms sends one signed request and returns the response; the caller
// reads the document.
std::shared_ptr<HttpResponse> call_kms(const KmsClient& kms, StringMap query,
                                       const nlohmann::json& document) {
  const std::string body = document.dump();  // compact: no white space
  const StringMap headers = {{"content-type", "application/json"},
                             {"content-length", std::to_string(body.size())}};
  query["Version"] = kApiVersion;
  const auto request = build_request(kms.region, kms.service, kms.access_key_id,
                                     kms.secret_access_key, "https", "POST", kms.host,
                                     /*path=*/"", query, headers, body);
  HttpConfig config = kTransfer;
  config.ca_file = kms.ca_file;
  return post_request_impl(config, request);
}

// result_member returns the member |name| of the document's "Result" object,
// or null when the document has no such member.
const nlohmann::json* result_member(const nlohmann::json& document, const char* name) {
  if (!document.is_object()) return nullptr;
  const auto result = document.find("Result");
  if (result == document.end() || !result->is_object()) return nullptr;
  const auto member = result->find(name);
  return member == result->end() ? nullptr : &*member;
}

// result_text reads the string member |name| of the "Result" object of a
// completed exchange. A failed transfer or a document without that member is
// logged and gives nothing; a body that is not JSON and a member that is not a
// string end the call with the JSON library's exception.
std::optional<std::string> result_text(const HttpResponse& response, const char* call,
                                       const char* name) {
  if (response.code != 0) {
    LOG(WARNING) << "KmsClient::" << call << " response code: " << response.code;
    return std::nullopt;
  }
  const nlohmann::json document = nlohmann::json::parse(response.body);
  const nlohmann::json* member = result_member(document, name);
  if (member == nullptr) {
    LOG(WARNING) << "KmsClient::" << call << " response body: " << response.body;
    return std::nullopt;
  }
  return member->get<std::string>();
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
      ca_file(std::move(endpoint.ca_file)) {
  curl_global_init(CURL_GLOBAL_ALL);
}

KmsClient::~KmsClient() {
  curl_global_cleanup();
  OPENSSL_cleanse(secret_access_key.data(), secret_access_key.size());
}

int KmsClient::encrypt(const std::vector<unsigned char>& plaintext, std::string& blob) const {
  const auto response = call_kms(*this,
                                 {{"Action", "Encrypt"},
                                  {"KeyringName", keyring_name},
                                  {"KeyName", key_name}},
                                 {{"Plaintext", base64_encode(plaintext)}});
  std::optional<std::string> wrapped = result_text(*response, "encrypt", "CiphertextBlob");
  if (!wrapped) return 0;
  blob = std::move(*wrapped);
  return 1;
}

int KmsClient::decrypt(std::string blob, std::vector<unsigned char>& plaintext) const {
  const auto response =
      call_kms(*this, {{"Action", "Decrypt"}}, {{"CiphertextBlob", std::move(blob)}});
  const std::optional<std::string> key = result_text(*response, "decrypt", "Plaintext");
  if (!key) return 0;
  plaintext = base64_decode(*key);
  return 1;
}

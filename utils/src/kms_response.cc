/*
 * Sorts the outcome of one KMS exchange into either the text of the wanted member or a failure
 * with a kind and a short excerpt of the body. The transfer result is looked at first; then the
 * body is parsed and the member sought under "Result", and only when it is absent does an "Error"
 * document count. The HTTP status is recorded in the failure but decides nothing. The lookups hand
 * out pointers into the parsed document, so they are valid only while it lives.
 */
#include "utils/src/kms_response.h"

#include <curl/curl.h>

#include <algorithm>

namespace quorvantix {
namespace {

// printable_excerpt is the start of |text|, at most KmsFailure::kExcerptBytes,
// with every byte outside printable ASCII replaced by '.'.
std::string printable_excerpt(std::string_view text) {
  std::string excerpt(text.substr(0, KmsFailure::kExcerptBytes));
  // Works whether plain char is signed or not: byte 0xC3 is either negative, so below 0x20, or
  // 195, so above 0x7E. One byte becomes one '.', so the length stays the same.
  std::replace_if(excerpt.begin(), excerpt.end(), [](char c) { return c < 0x20 || c > 0x7E; }, '.');
  return excerpt;
}

// The member |name| of |object| when |object| is an object that has it.
const WipedJson* member_of(const WipedJson& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto member = object.find(name);
  return member == object.end() ? nullptr : &*member;
}

// read_service_error fills in the code and message of an error document
// {"Error": {"Code": ..., "Message": ...}} and tells whether it is one.
bool read_service_error(const WipedJson& document, KmsFailure& failure) {
  const WipedJson* error = member_of(document, "Error");
  const WipedJson* code = error != nullptr ? member_of(*error, "Code") : nullptr;
  // An "Error" whose code is absent or not a string, such as {"Error": {"Code": 5}}, does not
  // count, and read_kms_response then reports kBadAnswer. The message is optional: without it the
  // answer is still a refusal.
  if (code == nullptr || !code->is_string()) return false;
  const auto& code_text = code->get_ref<const WipedString&>();
  failure.service_code = printable_excerpt({code_text.data(), code_text.size()});
  const WipedJson* message = member_of(*error, "Message");
  if (message != nullptr && message->is_string()) {
    const auto& message_text = message->get_ref<const WipedString&>();
    failure.service_message = printable_excerpt({message_text.data(), message_text.size()});
  }
  return true;
}

}  // namespace

KmsFailure::Kind transport_failure_kind(int curl_code) {
  switch (curl_code) {
    case CURLE_OK:
      return KmsFailure::Kind::kNone;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return KmsFailure::Kind::kUnreachable;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return KmsFailure::Kind::kTls;
    case CURLE_OPERATION_TIMEDOUT:
      return KmsFailure::Kind::kTimeout;
    case CURLE_FILESIZE_EXCEEDED:
      return KmsFailure::Kind::kTooLarge;
    default:
      return KmsFailure::Kind::kTransport;
  }
}

KmsReading read_kms_response(int curl_code, long http_status, std::string_view body,
                             const char* member) {
  KmsReading reading;
  KmsFailure& failure = reading.failure;
  failure.curl_code = curl_code;
  failure.http_status = http_status;
  if (curl_code != CURLE_OK) {
    failure.kind = transport_failure_kind(curl_code);
    failure.body_excerpt = printable_excerpt(body);
    return reading;
  }

  try {
    const WipedJson document = WipedJson::parse(body.begin(), body.end());
    const WipedJson* result = member_of(document, "Result");
    const WipedJson* value = result != nullptr ? member_of(*result, member) : nullptr;
    if (value != nullptr) {
      // Throws type_error when the value is not a string. That happens before failure is reset, so
      // the handler below still finds the curl code and HTTP status in it.
      reading.text = value->get<WipedString>();
      failure = KmsFailure{};
      return reading;
    }
    failure.kind = read_service_error(document, failure) ? KmsFailure::Kind::kRefused
                                                         : KmsFailure::Kind::kBadAnswer;
  } catch (const nlohmann::json::exception&) {
    failure.kind = KmsFailure::Kind::kBadAnswer;
    // The exception_ptr keeps the exception alive after this handler ends, which lets accept in
    // kms_client.cc rethrow it with its own type.
    reading.json_error = std::current_exception();
  }
  failure.body_excerpt = printable_excerpt(body);
  return reading;
}

}  // namespace quorvantix

const char* kms_failure_kind_name(KmsFailure::Kind kind) {
  switch (kind) {
    case KmsFailure::Kind::kNone: return "none";
    case KmsFailure::Kind::kUnreachable: return "unreachable";
    case KmsFailure::Kind::kTls: return "tls";
    case KmsFailure::Kind::kTimeout: return "timeout";
    case KmsFailure::Kind::kTooLarge: return "too-large";
    case KmsFailure::Kind::kTransport: return "transport";
    case KmsFailure::Kind::kRefused: return "refused";
    case KmsFailure::Kind::kBadAnswer: return "bad-answer";
  }
  // Reached only by a value outside the enumerators, since each case above returns.
  return "unknown";
}

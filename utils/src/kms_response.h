// Reading a KMS answer: from the transfer result, the HTTP status and the body
// to the text of the one member a call expects, or to why there is none. Pure:
// no I/O, no logging, so that it can be fed arbitrary bytes.
#ifndef QUORVANTIX_UTILS_SRC_KMS_RESPONSE_H_
#define QUORVANTIX_UTILS_SRC_KMS_RESPONSE_H_

#include <exception>
#include <optional>
#include <string_view>

#include "quorvantix/kms_failure.h"
#include "utils/src/wiping_allocator.h"

namespace quorvantix {

struct KmsReading {
  // The string value of "Result".|member|; set exactly when the call succeeded.
  std::optional<WipedString> text;
  // Why there is no text; kind kNone on success.
  KmsFailure failure;
  // The JSON library's parse_error or type_error when the body is not JSON or
  // the member is not a string (kind kBadAnswer), for callers that let it
  // propagate.
  std::exception_ptr json_error;
};

// read_kms_response reads the answer of one exchange. A non-zero |curl_code|
// is a transport failure whatever the body holds. Throws only std::bad_alloc.
KmsReading read_kms_response(int curl_code, long http_status, std::string_view body,
                             const char* member);

// transport_failure_kind is the kind of failure that a non-zero libcurl
// result stands for.
KmsFailure::Kind transport_failure_kind(int curl_code);

}  // namespace quorvantix

#endif  // QUORVANTIX_UTILS_SRC_KMS_RESPONSE_H_

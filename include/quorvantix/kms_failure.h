// KmsFailure: why a KmsClient call failed, as values a program can act on
// (exit codes, exception types, retries) without reading log records.
#ifndef QUORVANTIX_KMS_FAILURE_H_
#define QUORVANTIX_KMS_FAILURE_H_

#include <cstddef>
#include <string>

#include "quorvantix/export.h"

struct KmsFailure {
  enum class Kind {
    kNone,         // the call succeeded
    kUnreachable,  // no connection: the name did not resolve, the port refused, no route
    kTls,          // the TLS handshake failed or the server's certificate was not trusted
    kTimeout,      // the connection or the whole request ran out of time
    kTooLarge,     // the answer was longer than a KMS answer can be; the transfer was cut
    kTransport,    // the exchange broke off otherwise (connection closed mid-answer, ...)
    kRefused,      // the service answered with an error document ("Error": "Code", "Message")
    kBadAnswer,    // the answer is not a KMS document (not JSON, members missing or mistyped)
  };

  Kind kind = Kind::kNone;
  int curl_code = 0;          // the libcurl result; 0 when the exchange completed
  long http_status = 0;       // the HTTP status of the answer; 0 when none arrived
  // The three texts come from the server, so each is cut to kExcerptBytes and
  // every byte outside printable ASCII shows as '.': they can be printed as
  // they are.
  std::string service_code;     // "Error"."Code" of the service's error document, else empty
  std::string service_message;  // "Error"."Message" of it, else empty
  std::string body_excerpt;     // the start of the answer's body

  static constexpr std::size_t kExcerptBytes = 256;
};

// kms_failure_kind_name is a short lower-case name of |kind|: "none",
// "unreachable", "tls", "timeout", "too-large", "transport", "refused",
// "bad-answer".
QVX_EXPORT const char* kms_failure_kind_name(KmsFailure::Kind kind);

#endif  // QUORVANTIX_KMS_FAILURE_H_

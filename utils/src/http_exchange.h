// One bounded HTTPS POST: the transport under post_request_impl, with a total
// deadline and a cap on the answer's body, collected into wiped memory.
#ifndef QUORVANTIX_UTILS_SRC_HTTP_EXCHANGE_H_
#define QUORVANTIX_UTILS_SRC_HTTP_EXCHANGE_H_

#include <cstddef>

#include "quorvantix/kms_client.h"
#include "utils/src/wiping_allocator.h"

namespace quorvantix {

struct ExchangeLimits {
  long deadline_ms = 0;            // the whole exchange, connection included; 0: none
  std::size_t max_body_bytes = 0;  // a longer body aborts the transfer; 0: none
};

struct HttpExchange {
  int code = 0;      // the libcurl result; CURLE_FILESIZE_EXCEEDED for a body over the cap
  long status = 0;   // the HTTP status of the last answer; 0 when none arrived
  StringMap headers;
  WipedString body;  // what arrived, at most max_body_bytes of it
};

// post_exchange POSTs |request| on a new connection (the transfer of
// post_request_impl) within |limits|. Throws nothing but allocation failures.
HttpExchange post_exchange(const HttpConfig& config, const HttpRequest& request,
                           const ExchangeLimits& limits);

}  // namespace quorvantix

#endif  // QUORVANTIX_UTILS_SRC_HTTP_EXCHANGE_H_

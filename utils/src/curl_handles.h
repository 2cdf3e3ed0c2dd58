// Deleters for libcurl's handles. The utils area is built with CURL_STRICTER,
// so that CURL is a distinct struct type rather than void.
#ifndef QUORVANTIX_UTILS_SRC_CURL_HANDLES_H_
#define QUORVANTIX_UTILS_SRC_CURL_HANDLES_H_

#include <curl/curl.h>

#include "quorvantix/detail/unique_ptr.h"

namespace quorvantix {

template <>
struct Deleter<CURL> {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
template <>
struct Deleter<curl_slist> {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

}  // namespace quorvantix

#endif  // QUORVANTIX_UTILS_SRC_CURL_HANDLES_H_

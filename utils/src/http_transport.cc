// Signed HTTPS POSTs through libcurl, one new connection per request.
#include <memory>

#include "quorvantix/kms_client.h"
#include "utils/src/curl_handles.h"

using quorvantix::StringMap;

const char* userAgent = "quorvantix/0.2(linux/x86_64)";

namespace {

using CurlEasy = quorvantix::UniquePtr<CURL>;
using CurlSlist = quorvantix::UniquePtr<curl_slist>;

// append_header adds |line| to |list|, which owns every node from the first
// append on, so a failed append leaks nothing. False when curl is out of memory.
bool append_header(CurlSlist& list, const std::string& line) {
  curl_slist* head = curl_slist_append(list.get(), line.c_str());
  if (head == nullptr) return false;  // the list as it was is still owned
  if (!list) list.reset(head);         // a non-empty list keeps its head
  return true;
}

// Callbacks into libcurl must not let an exception out: a failure to store
// what arrived aborts the transfer instead (a result other than n).
size_t _receive_body(char* data, size_t size, size_t count, void* user) noexcept {
  const size_t n = size * count;
  if (user == nullptr) return ~size_t{0};
  try {
    static_cast<std::string*>(user)->append(data, n);
  } catch (...) {
    return ~size_t{0};
  }
  return n;
}

// _recv_headers stores "Name: value" lines (the byte after the colon is
// skipped, whatever it is; the value ends before the line's last CR).
// Lines without a colon (the status line, the blank line) are ignored.
size_t _recv_headers(char* data, size_t size, size_t count, void* user) noexcept {
  const size_t n = size * count;
  if (user == nullptr) return ~size_t{0};
  try {
    const std::string line(data, n);
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return n;
    const size_t start = std::min(colon + 2, line.size());
    size_t end = line.size();
    const size_t cr = line.rfind('\r');
    if (cr != std::string::npos && cr >= start) end = cr;
    (*static_cast<StringMap*>(user))[line.substr(0, colon)] = line.substr(start, end - start);
  } catch (...) {
    return ~size_t{0};
  }
  return n;
}

}  // namespace

std::string url_to_string(const std::string& scheme, const std::string& host,
                          const std::string& port, const std::string& path,
                          const StringMap& query) {
  std::string url;
  if (!scheme.empty()) url += scheme + "://";
  url += host;
  if (!port.empty()) url += ":" + port;
  if (!path.empty() && path != "/") url += path;
  // Names and values travel encoded exactly as they are signed, so that no
  // "&", "=", "#" or space in a keyring or key name can change the request.
  char separator = '?';
  for (const auto& [name, value] : query) {
    url += separator;
    url += uri_encode(name, true) + "=" + uri_encode(value, true);
    separator = '&';
  }
  return url;
}

std::shared_ptr<HttpRequest> build_request(
    const std::string& region, const std::string& service, const std::string& access_key_id,
    const std::string& secret_access_key, const std::string& scheme, const std::string& method,
    const std::string& host, const std::string& path, const StringMap& query,
    const StringMap& headers, const std::string& body) {
  const StringMap signature_headers = sign_header(region, service, access_key_id,
                                                  secret_access_key, method, path, headers,
                                                  query, body);
  auto request = std::make_shared<HttpRequest>();
  request->body = body;
  request->url = url_to_string(scheme, host, /*port=*/"", path, query);
  request->headers = headers;
  for (const auto& [name, value] : signature_headers) request->headers[name] = value;
  return request;
}

std::shared_ptr<HttpResponse> post_request_impl(const HttpConfig& config,
                                                std::shared_ptr<HttpRequest> request) {
  auto response = std::make_shared<HttpResponse>();
  const CurlEasy handle(curl_easy_init());
  if (!handle) {
    response->code = CURLE_FAILED_INIT;
    return response;
  }

  // Headers with an empty value are not sent; "Expect:" keeps libcurl from
  // asking for 100-continue.
  CurlSlist header_list;
  bool listed = true;
  for (const auto& [name, value] : request->headers) {
    if (!value.empty()) listed = listed && append_header(header_list, name + ":" + value);
  }
  if (!listed || !append_header(header_list, "Expect:")) {
    response->code = CURLE_OUT_OF_MEMORY;
    return response;
  }

  StringMap received_headers;
  std::string received_body;
  CURL* h = handle.get();
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(config.keepalive_idle));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 60L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(h, CURLOPT_NETRC, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 0L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config.connect_timeout) * 1000);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(config.low_speed_time));
  curl_easy_setopt(h, CURLOPT_URL, request->url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "POST");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &received_headers);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, _recv_headers);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &received_body);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, _receive_body);
  if (!config.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, config.ca_file.c_str());
  if (!request->body.empty()) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // The length is given, not found by looking for a NUL.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request->body.size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, request->body.c_str());
  }

  response->code = curl_easy_perform(h);
  response->body = std::move(received_body);
  response->headers = std::move(received_headers);
  return response;
}

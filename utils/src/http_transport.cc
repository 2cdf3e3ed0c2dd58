// Signed HTTPS POSTs through libcurl, one new connection per request.
#include <memory>

#include "quorvantix/kms_client.h"
#include "utils/src/curl_handles.h"
#include "utils/src/http_exchange.h"

using quorvantix::ExchangeLimits;
using quorvantix::HttpExchange;
using quorvantix::StringMap;
using quorvantix::WipedString;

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

// Where _receive_body collects the body, and how much of it may come.
struct BodySink {
  WipedString body;
  size_t limit = 0;  // 0: no limit
  bool over_limit = false;
};

// Callbacks into libcurl must not let an exception out: a failure to store
// what arrived aborts the transfer instead (a result other than n), and so
// does a body that would grow past the sink's limit.
size_t _receive_body(char* data, size_t size, size_t count, void* user) noexcept {
  const size_t n = size * count;
  if (user == nullptr) return ~size_t{0};
  auto& sink = *static_cast<BodySink*>(user);
  if (sink.limit != 0 && n > sink.limit - sink.body.size()) {
    sink.over_limit = true;
    return ~size_t{0};
  }
  try {
    sink.body.append(data, n);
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

namespace {

// set_transfer_options readies |h| for one POST of |request| within |limits|:
// connection and speed limits, the headers of |header_list|, and where the
// answer's headers and body go. It returns the first option libcurl refuses:
// a transfer run without, say, its CA file would trust other peers.
CURLcode set_transfer_options(CURL* h, const HttpConfig& config, const HttpRequest& request,
                              const ExchangeLimits& limits, curl_slist* header_list,
                              StringMap* received_headers, BodySink* received_body) {
  CURLcode first = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    if (first == CURLE_OK) first = curl_easy_setopt(h, option, value);
  };
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, static_cast<long>(config.keepalive_idle));
  set(CURLOPT_TCP_KEEPINTVL, 60L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TCP_NODELAY, 1L);
  set(CURLOPT_NETRC, 0L);
  set(CURLOPT_TIMEOUT_MS, limits.deadline_ms);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config.connect_timeout) * 1000);
  set(CURLOPT_LOW_SPEED_LIMIT, 1L);
  set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(config.low_speed_time));
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_CUSTOMREQUEST, "POST");
  set(CURLOPT_HTTPHEADER, header_list);
  set(CURLOPT_USERAGENT, userAgent);
  set(CURLOPT_HEADERDATA, received_headers);
  set(CURLOPT_HEADERFUNCTION, _recv_headers);
  set(CURLOPT_WRITEDATA, received_body);
  set(CURLOPT_WRITEFUNCTION, _receive_body);
  if (!config.ca_file.empty()) set(CURLOPT_CAINFO, config.ca_file.c_str());
  if (limits.max_body_bytes != 0) {
    // An announced length over the limit ends the transfer before the body.
    set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_body_bytes));
  }
  if (!request.body.empty()) {
    set(CURLOPT_POST, 1L);
    // The length is given, not found by looking for a NUL.
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // Sent from the caller's buffer, not from a copy in libcurl, which could
    // not be wiped: the body may hold key material. It outlives the transfer.
    set(CURLOPT_POSTFIELDS, request.body.c_str());
  }
  return first;
}

}  // namespace

HttpExchange quorvantix::post_exchange(const HttpConfig& config, const HttpRequest& request,
                                      const ExchangeLimits& limits) {
  HttpExchange exchange;
  const CurlEasy handle(curl_easy_init());
  if (!handle) {
    exchange.code = CURLE_FAILED_INIT;
    return exchange;
  }

  // Headers with an empty value are not sent; "Expect:" keeps libcurl from
  // asking for 100-continue.
  CurlSlist header_list;
  bool listed = true;
  for (const auto& [name, value] : request.headers) {
    if (!value.empty()) listed = listed && append_header(header_list, name + ":" + value);
  }
  if (!listed || !append_header(header_list, "Expect:")) {
    exchange.code = CURLE_OUT_OF_MEMORY;
    return exchange;
  }

  StringMap received_headers;
  BodySink received_body;
  received_body.limit = limits.max_body_bytes;
  CURL* h = handle.get();
  exchange.code =
      set_transfer_options(h, config, request, limits, header_list.get(), &received_headers, &received_body);
  if (exchange.code != CURLE_OK) return exchange;

  exchange.code = curl_easy_perform(h);
  if (received_body.over_limit) exchange.code = CURLE_FILESIZE_EXCEEDED;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &exchange.status);
  exchange.body = std::move(received_body.body);
  exchange.headers = std::move(received_headers);
  return exchange;
}

std::shared_ptr<HttpResponse> post_request_impl(const HttpConfig& config,
                                                std::shared_ptr<HttpRequest> request) {
  HttpExchange exchange = quorvantix::post_exchange(config, *request, ExchangeLimits{});
  auto response = std::make_shared<HttpResponse>();
  response->code = exchange.code;
  response->body.assign(exchange.body.begin(), exchange.body.end());
  response->headers = std::move(exchange.headers);
  return response;
}

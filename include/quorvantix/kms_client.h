// The key-management client: HMAC-SHA256 request signing, the HTTPS transport
// and KmsClient, which wraps and unwraps data keys with a remote KMS.
//
// Wire protocol. Each call is one HTTPS POST to the endpoint with the query
// parameters Action ("Encrypt" or "Decrypt") and Version ("2021-02-18"), and
// for Encrypt also KeyringName and KeyName; a compact JSON body
// ({"Plaintext": base64} or {"CiphertextBlob": text}); and the headers
// content-type, content-length, X-Date and Authorization. The answer is a
// JSON document whose "Result" object holds "CiphertextBlob" or "Plaintext".
//
// Signature. The canonical request is, one per line: the method, the encoded
// path ("/" when empty), the encoded and sorted query, one "name:value" line
// per signed header (content-type and x-date), an empty line, the signed
// header names joined by ";", and the hex SHA-256 of the body. The string to
// sign is "HMAC-SHA256", the X-Date time, the scope DATE/REGION/SERVICE/request
// and the hex SHA-256 of the canonical request, one per line. The signing key
// is HMAC chained over the secret access key, the date, the region, the
// service and "request".
#ifndef QUORVANTIX_KMS_CLIENT_H_
#define QUORVANTIX_KMS_CLIENT_H_

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quorvantix/export.h"
#include "quorvantix/kms_failure.h"

namespace quorvantix {
// Header or parameter maps, ordered by byte-wise comparison of names.
using StringMap = std::map<std::string, std::string>;
// Name/value lists, duplicates allowed.
using StringPairs = std::vector<std::pair<std::string, std::string>>;
}  // namespace quorvantix

// ---- Request signing ----------------------------------------------------

QVX_EXPORT extern const char* signPrefix;        // "HMAC-SHA256"
QVX_EXPORT extern const char* iso8601Layout;     // "%Y%m%dT%H%M%SZ", the X-Date format
QVX_EXPORT extern const char* yyyyMMdd;          // "%Y%m%d", the scope's date format
QVX_EXPORT extern const char* v4Date;            // "X-Date"
QVX_EXPORT extern const char* v4SignatureLower;  // "x-signature", never signed
QVX_EXPORT extern const char* authorization;     // "Authorization"

// to_lower maps A-Z to a-z and leaves every other byte alone (no locale).
QVX_EXPORT std::string to_lower(const std::string& text);
// uri_encode percent-encodes every byte outside A-Z a-z 0-9 - _ . ~ with
// upper-case hex digits; "/" stays unless |encode_slash|.
QVX_EXPORT std::string uri_encode(const std::string& text, bool encode_slash);
// encode_path is "/" for an empty path, else uri_encode(path, false).
QVX_EXPORT std::string encode_path(const std::string& path);
QVX_EXPORT bool compare_by_pair_key(const std::pair<std::string, std::string>& a,
                                    const std::pair<std::string, std::string>& b);
// encode_query sorts by raw name and joins "name=value" pairs, both encoded
// with "/" as %2F, with "&".
QVX_EXPORT std::string encode_query(quorvantix::StringPairs query);
QVX_EXPORT bool is_signing_header(const std::string& name, bool flag);
QVX_EXPORT quorvantix::StringPairs _signed_header(const quorvantix::StringMap& headers, bool flag);
QVX_EXPORT bool is_signing_query(const std::string& key);
QVX_EXPORT quorvantix::StringPairs _signed_query(const quorvantix::StringMap& query, const quorvantix::StringMap& extra);
// join_map_to_string joins the sorted names of |pairs| with ";".
QVX_EXPORT std::string join_map_to_string(const quorvantix::StringPairs& pairs);
// trans_time_to_format formats |time| (seconds since the epoch) in UTC.
QVX_EXPORT std::string trans_time_to_format(long& time, const char* format);
// sha256 is the lower-case hex SHA-256 of |text|.
QVX_EXPORT std::string sha256(const std::string& text);
QVX_EXPORT std::string string_to_hex(const unsigned char* data, int length);
QVX_EXPORT std::string canonical_request(const std::string& method, const std::string& path,
                                         const std::string& payload_hash, quorvantix::StringPairs headers,
                                         quorvantix::StringPairs query);
// do_sign returns the hex HMAC-SHA256 signature of a request at |time|.
QVX_EXPORT std::string do_sign(const std::string& method, const std::string& path,
                               const std::string& payload_hash, const quorvantix::StringPairs& headers,
                               const quorvantix::StringPairs& query, long time, const std::string& region,
                               const std::string& service, const std::string& access_key_id,
                               const std::string& secret_access_key);
// sign_header signs a request as of now and returns exactly the headers
// "Authorization" and "X-Date" to add to it.
QVX_EXPORT quorvantix::StringMap sign_header(const std::string& region, const std::string& service,
                                 const std::string& access_key_id,
                                 const std::string& secret_access_key, std::string method,
                                 std::string path, quorvantix::StringMap headers, quorvantix::StringMap query,
                                 std::string body);

// ---- HTTP transport -----------------------------------------------------

QVX_EXPORT extern const char* userAgent;  // "quorvantix/0.2(linux/x86_64)"

struct HttpConfig {
  int connect_timeout;   // seconds to establish the connection
  int low_speed_time;    // abort after this many seconds below 1 byte/s
  int keepalive_idle;    // seconds of silence before TCP keep-alive probes
  std::string ca_file;   // PEM CA certificates to trust; empty: the system's store
};

struct HttpRequest {
  std::string url;
  quorvantix::StringMap headers;
  std::string body;
};

struct HttpResponse {
  quorvantix::StringMap headers;
  std::string body;
  int code = 0;  // the libcurl result: 0 when the exchange completed, whatever the HTTP status
};

// url_to_string builds scheme://host[:port][path][?query]. Query names and
// values are percent-encoded exactly as they are signed.
QVX_EXPORT std::string url_to_string(const std::string& scheme, const std::string& host,
                                     const std::string& port, const std::string& path,
                                     const quorvantix::StringMap& query);
// build_request signs a request and assembles its URL, headers and body.
QVX_EXPORT std::shared_ptr<HttpRequest> build_request(
    const std::string& region, const std::string& service, const std::string& access_key_id,
    const std::string& secret_access_key, const std::string& scheme, const std::string& method,
    const std::string& host, const std::string& path, const quorvantix::StringMap& query,
    const quorvantix::StringMap& headers, const std::string& body);
// post_request_impl POSTs |request| on a new connection. Never null; a
// transport failure shows only as a non-zero code.
QVX_EXPORT std::shared_ptr<HttpResponse> post_request_impl(const HttpConfig& config,
                                                           std::shared_ptr<HttpRequest> request);

// ---- KMS client ---------------------------------------------------------

// Where a KmsClient sends its requests: |host| is a name or address with an
// optional ":port"; |ca_file| is a PEM file of the CA certificates trusted for
// it, empty for the system's default store. Requests always use https.
// |request_deadline| bounds each request as a whole (connection, TLS, sending
// and the answer), so that a server that answers slowly cannot hold a call;
// zero or less turns the bound off.
struct KmsEndpoint {
  std::string host;
  std::string ca_file;
  std::chrono::milliseconds request_deadline = kDefaultRequestDeadline;

  static constexpr std::chrono::milliseconds kDefaultRequestDeadline{30000};
};

// The longest answer a KmsClient reads, 64 KiB (a real answer is well under
// 1 KiB); a longer one ends the call as a transport failure.
constexpr std::size_t kKmsMaxResponseBytes = 64 * 1024;

// The built-in endpoint of the five-argument constructor, "kms.internal".
QVX_EXPORT extern const char* defaultKmsHost;

class QVX_EXPORT KmsClient {
 public:
  KmsClient(std::string region, std::string access_key_id, std::string secret_access_key,
            std::string keyring_name, std::string key_name);
  KmsClient(std::string region, std::string access_key_id, std::string secret_access_key,
            std::string keyring_name, std::string key_name, KmsEndpoint endpoint);
  // Wipes the secret access key.
  ~KmsClient();

  KmsClient(const KmsClient&) = delete;
  KmsClient& operator=(const KmsClient&) = delete;

  // encrypt has the KMS wrap |plaintext|. Returns 1 with |blob| set to the
  // wrapped text, or 0 (logged) with |blob| untouched. A body that is not JSON
  // ends it with nlohmann::json::parse_error; a blob that is not a string with
  // nlohmann::json::type_error.
  int encrypt(const std::vector<unsigned char>& plaintext, std::string& blob) const;
  // decrypt has the KMS unwrap |blob|; the same contract.
  int decrypt(std::string blob, std::vector<unsigned char>& plaintext) const;

  // These two do the same and log the same records, and also say why a call
  // failed: they return 0 with |failure| filled in where the others return 0
  // or throw the JSON library's error (kind kBadAnswer). On success |failure|
  // is reset to kind kNone. They throw nothing but allocation failures.
  int encrypt(const std::vector<unsigned char>& plaintext, std::string& blob,
              KmsFailure& failure) const;
  int decrypt(std::string blob, std::vector<unsigned char>& plaintext, KmsFailure& failure) const;

  std::string region;
  std::string access_key_id;
  std::string secret_access_key;
  std::string host;
  std::string service;
  std::string keyring_name;
  std::string key_name;
  std::string ca_file;
  std::chrono::milliseconds request_deadline;
};

#endif  // QUORVANTIX_KMS_CLIENT_H_

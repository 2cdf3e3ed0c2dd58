// HMAC-SHA256 signing of KMS requests: the canonical request, the string to
// sign, the derived signing key and the Authorization and X-Date headers.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <ctime>

#include "quorvantix/kms_client.h"

using quorvantix::StringMap;
using quorvantix::StringPairs;

// Computes the two headers that authenticate a request, X-Date and Authorization. sign_header
// picks the headers and query pairs to sign, reads the clock once and hashes the body; do_sign
// then builds the canonical text, hashes it into the string to sign and signs that with a key
// derived from the secret. The receiver has to rebuild the same text byte for byte, so sorting,
// letter case, escaping and separators are all part of the protocol. The constants below are
// shared by these steps, and v4SignatureLower must stay lower case because it is compared with
// lowered names.
const char* signPrefix = "HMAC-SHA256";
const char* iso8601Layout = "%Y%m%dT%H%M%SZ";
const char* yyyyMMdd = "%Y%m%d";
const char* v4Date = "X-Date";
const char* v4SignatureLower = "x-signature";
const char* authorization = "Authorization";

namespace {

const char hex_digits[] = "0123456789abcdef";
const char kPercentDigits[] = "0123456789ABCDEF";

// The bytes percent-encoding leaves alone: A-Z a-z 0-9 - _ . ~
std::array<bool, 256> make_non_escape() {
  std::array<bool, 256> set{};
  for (int c = 'A'; c <= 'Z'; ++c) set[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) set[c] = true;
  for (int c = '0'; c <= '9'; ++c) set[c] = true;
  for (const unsigned char c : {'-', '_', '.', '~'}) set[c] = true;
  return set;
}
const std::array<bool, 256> nonEscape = make_non_escape();

using Digest = std::array<unsigned char, 32>;

Digest hmac_sha256(const void* key, std::size_t key_length, const std::string& data) {
  Digest out{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key, static_cast<int>(key_length),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &length);
  return out;
}

}  // namespace

// Changes ASCII letters only and ignores the locale, so a signed header name comes out the same on
// every machine.
std::string to_lower(const std::string& text) {
  std::string lowered = text;
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
  }
  return lowered;
}

std::string uri_encode(const std::string& text, bool encode_slash) {
  std::string encoded;
  encoded.reserve(text.size());
  for (const char c : text) {
    // Without the cast a byte above 0x7F could be negative and index outside both tables. The
    // bytes C3 A9 become "%C3%A9"; "a/b c" becomes "a%2Fb%20c", or "a/b%20c" when slashes are
    // kept.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' && !encode_slash) {
      encoded += c;
    } else if (nonEscape[byte]) {
      encoded += c;
    } else {
      encoded += '%';
      encoded += kPercentDigits[byte >> 4];
      encoded += kPercentDigits[byte & 15];
    }
  }
  return encoded;
}

std::string encode_path(const std::string& path) {
  return path.empty() ? "/" : uri_encode(path, false);
}

bool compare_by_pair_key(const std::pair<std::string, std::string>& a,
                         const std::pair<std::string, std::string>& b) {
  return a.first < b.first;  // std::string compares bytes as unsigned char
}

std::string encode_query(StringPairs query) {
  // Sorts by raw byte order, upper case before lower: for an encrypt call the result runs Action,
  // KeyName, KeyringName, Version, because 'N' (0x4E) comes before 'r' (0x72). The vector is taken
  // by value, so the caller's order is untouched.
  std::sort(query.begin(), query.end(), compare_by_pair_key);
  std::string encoded;
  for (const auto& [name, value] : query) {
    // A pair adds at least "=", so an empty string here means that no pair has been written yet.
    if (!encoded.empty()) encoded += '&';
    encoded += uri_encode(name, true) + "=" + uri_encode(value, true);
  }
  return encoded;
}

// Expects a name already in lower case. Of the caller's headers only content-type is signed, so
// the content-length that call_kms sets stays outside the signature; a true flag leaves out
// content-type too.
bool is_signing_header(const std::string& name, bool flag) {
  return !flag && !name.empty() && name == "content-type";
}

StringPairs _signed_header(const StringMap& headers, bool flag) {
  StringPairs signed_headers;
  for (const auto& [name, value] : headers) {
    if (name.empty()) continue;
    const std::string lowered = to_lower(name);
    if (is_signing_header(lowered, flag)) signed_headers.emplace_back(lowered, value);
  }
  return signed_headers;
}

bool is_signing_query(const std::string& key) { return key != v4SignatureLower; }

StringPairs _signed_query(const StringMap& query, const StringMap& extra) {
  StringPairs signed_query;
  for (const StringMap* map : {&query, &extra}) {
    for (const auto& [name, value] : *map) {
      // The name is lowered only for the comparison, so X-Signature is dropped in whatever case it
      // is written, while the other names are signed as spelled. A signature cannot cover itself.
      if (is_signing_query(to_lower(name))) signed_query.emplace_back(name, value);
    }
  }
  return signed_query;
}

std::string join_map_to_string(const StringPairs& pairs) {
  std::vector<std::string> names;
  for (const auto& pair : pairs) names.push_back(pair.first);
  // Must give the same order as the name list inside canonical_request, because the Authorization
  // header announces this list as the one that was signed. For a KMS call it is
  // "content-type;x-date".
  std::sort(names.begin(), names.end());
  std::string joined;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) joined += ';';
    joined += names[i];
  }
  return joined;
}

// Formats in UTC, not local time: 0 gives "19700101T000000Z" with iso8601Layout and "19700101"
// with yyyyMMdd. A longer format must still fit the 32 bytes with its terminator, or strftime
// returns 0 and the result is empty.
std::string trans_time_to_format(long& time, const char* format) {
  const std::time_t t = time;
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, format, &utc);
  return std::string(text, length);
}

std::string sha256(const std::string& text) {
  Digest digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return string_to_hex(digest.data(), static_cast<int>(digest.size()));
}

std::string string_to_hex(const unsigned char* data, int length) {
  std::string hex;
  for (int i = 0; i < length; ++i) {
    hex += hex_digits[data[i] >> 4];
    hex += hex_digits[data[i] & 15];
  }
  return hex;
}

std::string canonical_request(const std::string& method, const std::string& path,
                              const std::string& payload_hash, StringPairs headers,
                              StringPairs query) {
  std::sort(headers.begin(), headers.end(), compare_by_pair_key);
  // For a KMS call, whose path is empty, the lines are: POST, "/", the encoded query,
  // "content-type:application/json", "x-date:" with the time, an empty line, "content-type;x-date"
  // and the hex hash of the body. The empty line is written even if there are no headers.
  std::string canonical = method + "\n" + encode_path(path) + "\n" + encode_query(query) + "\n";
  for (const auto& [name, value] : headers) canonical += name + ":" + value + "\n";
  canonical += "\n";
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (i > 0) canonical += ';';
    canonical += headers[i].first;
  }
  return canonical + "\n" + payload_hash;
}

std::string do_sign(const std::string& method, const std::string& path,
                    const std::string& payload_hash, const StringPairs& headers,
                    const StringPairs& query, long time, const std::string& region,
                    const std::string& service, const std::string& /*access_key_id*/,
                    const std::string& secret_access_key) {
  const std::string canonical = canonical_request(method, path, payload_hash, headers, query);
  const std::string date_time = trans_time_to_format(time, iso8601Layout);
  const std::string date = trans_time_to_format(time, yyyyMMdd);
  // The scope limits a signature to one day, region and service. The credential in sign_header
  // repeats these parts after the access key id, so a change here has to be made there as well.
  const std::string scope = date + "/" + region + "/" + service + "/request";

  Digest canonical_digest{};
  SHA256(reinterpret_cast<const unsigned char*>(canonical.data()), canonical.size(),
         canonical_digest.data());
  const std::string string_to_sign =
      std::string(signPrefix) + "\n" + date_time + "\n" + scope + "\n" +
      string_to_hex(canonical_digest.data(), static_cast<int>(canonical_digest.size()));

  // Each digest is the key of the next HMAC, in the order date, region, service, "request". The
  // secret enters only the first step, and the last key signs the string. Intermediate digests are
  // passed on as 32 raw bytes; only the final signature is turned into hex.
  const Digest k_date = hmac_sha256(secret_access_key.data(), secret_access_key.size(), date);
  const Digest k_region = hmac_sha256(k_date.data(), k_date.size(), region);
  const Digest k_service = hmac_sha256(k_region.data(), k_region.size(), service);
  const Digest k_signing = hmac_sha256(k_service.data(), k_service.size(), "request");
  const Digest signature = hmac_sha256(k_signing.data(), k_signing.size(), string_to_sign);
  return string_to_hex(signature.data(), static_cast<int>(signature.size()));
}

StringMap sign_header(const std::string& region, const std::string& service,
                      const std::string& access_key_id, const std::string& secret_access_key,
                      std::string method, std::string path, StringMap headers, StringMap query,
                      std::string body) {
  StringPairs signed_headers = _signed_header(headers, false);
  // One reading of the clock: the header, the scope and the credential must
  // agree even across midnight.
  long now = static_cast<long>(std::time(nullptr));
  const std::string x_date = trans_time_to_format(now, iso8601Layout);
  // Signed under the lower-case name but returned as X-Date, with the same value in both. Signing
  // it ties the signature to this moment, so the header must be sent unchanged.
  signed_headers.emplace_back(to_lower(v4Date), x_date);

  StringMap result;
  result[v4Date] = x_date;
  std::sort(signed_headers.begin(), signed_headers.end(), compare_by_pair_key);

  const StringPairs signed_query = _signed_query(query, {});
  // Has to come before the wipe, which zeroes the bytes being hashed; from here on only the hash
  // stands for the body.
  const std::string payload_hash = sha256(body);
  // The body may carry a data key, and this copy of it is ours to wipe.
  OPENSSL_cleanse(body.data(), body.size());
  const std::string signature = do_sign(method, path, payload_hash, signed_headers, signed_query,
                                        now, region, service, access_key_id, secret_access_key);
  const std::string credential = access_key_id + "/" + trans_time_to_format(now, yyyyMMdd) + "/" +
                                 region + "/" + service + "/request";
  result[authorization] = "HMAC-SHA256 Credential=" + credential +
                          ", SignedHeaders=" + join_map_to_string(signed_headers) +
                          ", Signature=" + signature;
  return result;
}

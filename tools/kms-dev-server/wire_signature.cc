/*
 * Recomputes the signature a request should carry and compares it with the one in its
 * Authorization header. verify_signature first checks the header's form, the key id and the dates,
 * and a failure there returns a refusal at once. It then rebuilds the canonical request, hashes
 * it, and signs the result with a key derived from the stored secret. The percent and query
 * helpers bring path and query to a single spelling, so different escapings of the same bytes
 * yield the same text. No state is kept between calls, and the clock is passed in.
 */
#include "tools/kms-dev-server/wire_signature.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sstream>
#include <vector>

namespace kms_dev {
namespace {

// Writes the high four bits first, so byte 0x0f becomes "0f" and the result has exactly two
// characters per byte.
std::string hex(const unsigned char* data, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

std::string sha256_hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr);
  return hex(digest, n);
}

// Returns the raw digest, which may contain zero bytes, so the string is built with an explicit
// length. verify_signature feeds this result back in as the next key.
std::string hmac(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Empty parts in the middle are kept, but an empty part after a final separator is not: "a//b"
// gives "a", "", "b", while "a/" gives just "a". Empty text gives no parts.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

// "HMAC-SHA256 Credential=ID/DATE/REGION/SERVICE/request, SignedHeaders=a;b,
// Signature=hex" into its three fields.
bool parse_authorization(const std::string& value, std::string& credential,
                         std::string& signed_headers, std::string& signature) {
  const std::string prefix = "HMAC-SHA256 ";
  if (value.compare(0, prefix.size(), prefix) != 0) return false;
  for (std::string field : split(value.substr(prefix.size()), ',')) {
    // Removes the blanks after a comma. A field of blanks alone becomes empty and then fails the
    // "=" test below.
    field.erase(0, field.find_first_not_of(' '));
    const auto eq = field.find('=');
    if (eq == std::string::npos) return false;
    const std::string name = field.substr(0, eq), content = field.substr(eq + 1);
    if (name == "Credential") credential = content;
    else if (name == "SignedHeaders") signed_headers = content;
    else if (name == "Signature") signature = content;
  }
  return !credential.empty() && !signed_headers.empty() && !signature.empty();
}

// The X-Date form YYYYMMDDTHHMMSSZ as seconds since the epoch.
bool parse_x_date(const std::string& text, std::time_t& out) {
  std::tm tm{};
  // strptime accepts numbers with fewer digits than the full width, so the length and the two
  // fixed letters are checked first. In "20240102T030405Z", T is at index 8 and Z at index 15.
  if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z') return false;
  const char* end = strptime(text.c_str(), "%Y%m%dT%H%M%SZ", &tm);
  if (end == nullptr || *end != '\0') return false;
  // timegm reads the fields as UTC whatever the local time zone is, so 20240102T030405Z becomes
  // 1704164645.
  out = timegm(&tm);
  return true;
}

Verdict refuse(int status, const std::string& code, const std::string& message) {
  return Verdict{code, message, status};
}

}  // namespace

std::string percent_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape is decoded only when two hex digits follow, which also means stoi cannot throw.
    // Anything else is copied as it stands, so "100%" is unchanged. Decoded output is not scanned
    // again: "%2541" becomes "%41", not "A".
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string percent_encode(const std::string& text, bool keep_slash) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a byte from 0x80 up would be negative as a signed char, and c >> 4
  // would then index outside digits.
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

std::multimap<std::string, std::string> query_parameters(const std::string& target) {
  std::multimap<std::string, std::string> params;
  const auto question = target.find('?');
  if (question == std::string::npos) return params;
  // The raw text is split before decoding, so an escaped "&" or "=" (%26, %3D) stays inside its
  // name or value. A pair without "=" gets an empty value, and repeated names are all kept.
  for (const std::string& pair : split(target.substr(question + 1), '&')) {
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    params.emplace(percent_decode(pair.substr(0, eq)),
                   eq == std::string::npos ? "" : percent_decode(pair.substr(eq + 1)));
  }
  return params;
}

Verdict verify_signature(const WireRequest& request,
                         const std::map<std::string, std::string>& credentials, std::time_t now,
                         long max_skew) {
  std::string credential, signed_headers, signature;
  if (!parse_authorization(request.header("Authorization"), credential, signed_headers, signature)) {
    return refuse(401, "MissingAuthenticationToken", "no valid Authorization header");
  }
  // The parts are id, date, region, service and the word "request", in that order. The later steps
  // index into them, so the count must be checked first.
  const std::vector<std::string> scope = split(credential, '/');
  if (scope.size() != 5 || scope[4] != "request") {
    return refuse(401, "IncompleteSignature", "malformed credential scope");
  }
  const auto secret = credentials.find(scope[0]);
  if (secret == credentials.end()) {
    return refuse(403, "UnrecognizedClientException", "unknown access key id");
  }
  const std::string x_date = request.header("X-Date");
  std::time_t signed_at = 0;
  if (!parse_x_date(x_date, signed_at)) return refuse(400, "IncompleteSignature", "bad X-Date");
  // Both ends are inclusive. With a max_skew of 900, a date exactly 900 seconds off still passes
  // and one 901 seconds off is refused.
  if (signed_at > now + max_skew || signed_at < now - max_skew) {
    return refuse(403, "RequestExpired", "X-Date is more than 15 minutes off");
  }
  if (x_date.substr(0, 8) != scope[1]) {
    return refuse(403, "InvalidSignatureException", "credential date does not match X-Date");
  }

  // The canonical request, rebuilt from the wire.
  const auto question = request.target.find('?');
  const std::string raw_path = request.target.substr(0, question);
  // Decoding and then encoding gives one spelling per path: "/%7ekey" and "/~key" both become
  // "/~key". The signer must have used the same form.
  const std::string path = raw_path.empty() ? "/" : percent_encode(percent_decode(raw_path), true);

  std::vector<std::pair<std::string, std::string>> query;
  for (const auto& [name, value] : query_parameters(request.target)) {
    if (lower(name) != "x-signature") query.emplace_back(name, value);
  }
  // Sorting by name and then value makes the order on the wire irrelevant: "b=2&a=1" is signed as
  // "a=1&b=2".
  std::sort(query.begin(), query.end());
  std::string canonical_query;
  for (const auto& [name, value] : query) {
    if (!canonical_query.empty()) canonical_query += '&';
    canonical_query += percent_encode(name, false) + "=" + percent_encode(value, false);
  }

  std::vector<std::string> header_names = split(signed_headers, ';');
  if (std::find(header_names.begin(), header_names.end(), "x-date") == header_names.end()) {
    return refuse(403, "InvalidSignatureException", "x-date is not signed");
  }
  std::string canonical_headers;
  // Lines follow the order of SignedHeaders, not the order on the wire. A listed header that is
  // absent still adds a line, with an empty value.
  for (const std::string& name : header_names) canonical_headers += name + ":" + request.header(name) + "\n";

  // canonical_headers already ends in a newline, so the next one leaves a blank line before the
  // list of signed names. The signer must produce the same layout byte for byte.
  const std::string canonical = request.method + "\n" + path + "\n" + canonical_query + "\n" +
                                canonical_headers + "\n" + signed_headers + "\n" +
                                sha256_hex(request.body);
  const std::string string_to_sign = "HMAC-SHA256\n" + x_date + "\n" + scope[1] + "/" + scope[2] +
                                     "/" + scope[3] + "/request\n" + sha256_hex(canonical);
  // Derives the signing key step by step: the secret keys an HMAC of the date, and each result
  // keys the next one, over region, service and "request". The order is part of the result.
  std::string key = hmac(secret->second, scope[1]);
  for (const std::string& part : {scope[2], scope[3], std::string("request")}) key = hmac(key, part);
  const std::string raw = hmac(key, string_to_sign);
  const std::string expected = hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  // The lengths are compared first because CRYPTO_memcmp reads expected.size() bytes from both
  // sides. Its running time does not depend on where the bytes differ. The expected text is
  // lower-case hex, so an upper-case signature does not match.
  if (expected.size() != signature.size() ||
      CRYPTO_memcmp(expected.data(), signature.data(), expected.size()) != 0) {
    return refuse(403, "InvalidSignatureException", "the request signature does not match");
  }
  return Verdict{};
}

}  // namespace kms_dev

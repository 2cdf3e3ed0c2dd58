/*
 * Checks request signing in stages, from percent-encoding, sorting and time formatting up to the
 * canonical request and the finished headers. The helpers hex, sha256_hex and hmac compute
 * expected values straight from OpenSSL, so an error in the library's own steps cannot appear on
 * both sides of a comparison. do_sign takes the time as an argument and can be compared with a
 * known signature. sign_header takes no time, so its results are compared with each other within
 * one second and matched against a pattern. The time zone test changes the process environment and
 * clears it again before it ends.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <regex>

#include "quorvantix/kms_client.h"

namespace {

using quorvantix::StringMap;
using quorvantix::StringPairs;

std::string hex(const unsigned char* p, unsigned n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  // High half of the byte first, in lower case: 0x5C becomes "5c". The case matters, since hashes
  // and signatures are compared as text.
  for (unsigned i = 0; i < n; ++i) s += {d[p[i] >> 4], d[p[i] & 15]};
  return s;
}

std::string sha256_hex(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr);
  return hex(md, n);
}

// Returns the raw 32 bytes rather than hex, because each result serves as the key of the next
// step. Passing the length keeps zero bytes inside the string.
std::string hmac(const std::string& key, const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &n);
  return std::string(reinterpret_cast<char*>(md), n);
}

// A request signed at 2026-12-20 12:00:00 UTC, worked out here from string
// literals and OpenSSL's HMAC rather than the library's own steps.
TEST(RequestSigning, KnownCanonicalRequestAndSignature) {
  const std::string body = R"({"Plaintext":"AAAA"})";
  const std::string payload_hash = "613fc173af0ac5664f2335f48c94305cb8751f893e2291134859a2a66516c6ed";
  // The literal is checked against the library and against OpenSSL. The test stops on a mismatch,
  // as every later value builds on this hash.
  ASSERT_EQ(sha256(body), payload_hash);
  ASSERT_EQ(sha256_hex(body), payload_hash);

  // Headers and query are passed out of order so that the canonical form has to sort them.
  const StringPairs headers = {{"x-date", "20261220T120000Z"}, {"content-type", "application/json"}};
  const StringPairs query = {{"Version", "2021-02-18"}, {"Action", "Encrypt"},
                             {"KeyringName", "ring one"}, {"KeyName", "a/b"}};
  // Sorting goes by byte value, so KeyName precedes KeyringName: 'N' is 0x4E and 'r' is 0x72. The
  // empty path becomes "/", the space %20 and the slash in a value %2F. The blank line ends the
  // header block and comes before the list of signed names.
  const std::string expected_canonical =
      "POST\n"
      "/\n"
      "Action=Encrypt&KeyName=a%2Fb&KeyringName=ring%20one&Version=2021-02-18\n"
      "content-type:application/json\n"
      "x-date:20261220T120000Z\n"
      "\n"
      "content-type;x-date\n" +
      payload_hash;
  EXPECT_EQ(canonical_request("POST", "", payload_hash, headers, query), expected_canonical);

  // The date in the third line must be the day of the timestamp in the second, and the canonical
  // request enters through its hash alone.
  const std::string string_to_sign = "HMAC-SHA256\n20261220T120000Z\n20261220/region-1/kms/request\n" +
                                     sha256_hex(expected_canonical);
  // The signing key is a chain: the secret keys the date, and each result keys the next part of
  // the scope. Changing the order or leaving out a link gives a different signature.
  std::string key = hmac("the-secret", "20261220");
  key = hmac(key, "region-1");
  key = hmac(key, "kms");
  key = hmac(key, "request");
  const std::string mac = hmac(key, string_to_sign);
  const std::string expected_signature =
      hex(reinterpret_cast<const unsigned char*>(mac.data()), static_cast<unsigned>(mac.size()));

  // 1797768000 is 20807 days of 86400 seconds plus 43200, which is noon UTC on the date used
  // above.
  EXPECT_EQ(do_sign("POST", "", payload_hash, headers, query, 1797768000L, "region-1", "kms",
                    "AKID", "the-secret"),
            expected_signature);
}

TEST(RequestSigning, PercentEncoding) {
  const struct {
    std::string text;
    // True escapes a slash, as the canonical query above needs; false keeps it as a path
    // separator.
    bool encode_slash;
    std::string encoded;
  } cases[] = {
      {"AZaz09-_.~", true, "AZaz09-_.~"},
      {"+*= &", true, "%2B%2A%3D%20%26"},
      {"\xC3\xA9", true, "%C3%A9"},
      {"a/b", true, "a%2Fb"},
      {"a/b", false, "a/b"},
      {"", true, ""},
      {std::string("\0\x7F\xFF", 3), true, "%00%7F%FF"},
  };
  // Encoding works on bytes, not characters, so a two-byte UTF-8 letter gives two escapes, and a
  // zero byte is encoded rather than ending the text.
  for (const auto& c : cases) EXPECT_EQ(uri_encode(c.text, c.encode_slash), c.encoded) << c.text;
  EXPECT_EQ(encode_path(""), "/");
  EXPECT_EQ(encode_path("/a b/c"), "/a%20b/c");
  // The path is not normalised: double slashes and dot segments stay, and no leading slash is
  // added.
  EXPECT_EQ(encode_path("a//./b"), "a//./b");
  // Just the ASCII letters change; the two bytes of a non-ASCII capital pass through untouched.
  EXPECT_EQ(to_lower("AbC-\xC3\x89Z"), "abc-\xC3\x89z");
}

TEST(RequestSigning, QueryAndHeaderSelection) {
  EXPECT_EQ(encode_query({}), "");
  // Pairs are sorted by name, and an empty value keeps its equals sign.
  EXPECT_EQ(encode_query({{"b", ""}, {"a", "1 2"}}), "a=1%202&b=");
  // "x-signature" in any case never takes part; everything else does.
  const StringPairs signed_query = _signed_query({{"X-Signature", "s"}, {"x-signature", "t"}, {"", "e"}, {"Keep", "k"}}, {});
  EXPECT_EQ(signed_query, (StringPairs{{"", "e"}, {"Keep", "k"}}));
  // Only content-type headers are signed, in any case, under a lower-case name.
  const StringPairs signed_headers =
      _signed_header({{"Content-Type", "a"}, {"content-type", "b"}, {"Host", "h"}, {"", "x"}}, false);
  // Duplicates survive as separate entries in their given order; they are not merged.
  EXPECT_EQ(signed_headers, (StringPairs{{"content-type", "a"}, {"content-type", "b"}}));
  // With true as the second argument, even content-type is left out.
  EXPECT_TRUE(_signed_header({{"content-type", "a"}}, true).empty());
  // Values play no part here: the names are sorted and joined, repeats included, with no semicolon
  // at the end.
  EXPECT_EQ(join_map_to_string({{"x-date", ""}, {"content-type", ""}, {"content-type", ""}}),
            "content-type;content-type;x-date");
  EXPECT_EQ(join_map_to_string({}), "");
}

TEST(RequestSigning, TimesAreUtcWhateverTheTimeZone) {
  setenv("TZ", "Pacific/Kiritimati", 1);  // UTC+14: another date at noon UTC
  // Makes the C library read TZ again. Local time is now 02:00 on 21 December, so formatting in
  // local time would give 20261221.
  tzset();
  long t = 1797768000L;
  EXPECT_EQ(trans_time_to_format(t, iso8601Layout), "20261220T120000Z");
  EXPECT_EQ(trans_time_to_format(t, yyyyMMdd), "20261220");
  // Clears the zone so that later tests in this process do not run under it.
  unsetenv("TZ");
  tzset();
}

TEST(RequestSigning, SignHeaderGivesExactlyAuthorizationAndXDate) {
  const StringMap headers = {{"content-type", "application/json"}, {"content-length", "2"}};
  const StringMap query = {{"Action", "Decrypt"}, {"Version", "2021-02-18"}};
  StringMap signed_headers;
  StringMap others[4];
  // The signature changes with the body, the secret, the region and the
  // service; all five signings must fall in one second to be comparable.
  for (int attempt = 0; attempt < 5; ++attempt) {
    signed_headers = sign_header("r1", "kms", "AKID", "secret", "POST", "", headers, query, "{}");
    others[0] = sign_header("r1", "kms", "AKID", "secret", "POST", "", headers, query, "{ }");
    others[1] = sign_header("r1", "kms", "AKID", "secret2", "POST", "", headers, query, "{}");
    others[2] = sign_header("r2", "kms", "AKID", "secret", "POST", "", headers, query, "{}");
    others[3] = sign_header("r1", "kmt", "AKID", "secret", "POST", "", headers, query, "{}");
    const StringMap again = sign_header("r1", "kms", "AKID", "secret", "POST", "", headers, query, "{}");
    // The repeat of the first signing comes last, so equal dates on both mean that the calls
    // between them fell in the same second too. Without that, a new timestamp alone would change
    // the signature.
    if (again.at("X-Date") == others[3].at("X-Date") && again.at("X-Date") == signed_headers.at("X-Date")) {
      EXPECT_EQ(again, signed_headers);
      break;
    }
  }
  ASSERT_EQ(signed_headers.size(), 2u);
  const std::string date = signed_headers.at("X-Date");
  ASSERT_TRUE(std::regex_match(date, std::regex(R"(\d{8}T\d{6}Z)"))) << date;
  // content-length was passed in but must not be listed among the signed headers. The scope
  // repeats the first eight characters of X-Date, and the 32-byte signature takes 64 hex digits.
  const std::regex authorization_form(
      "HMAC-SHA256 Credential=AKID/" + date.substr(0, 8) +
      "/r1/kms/request, SignedHeaders=content-type;x-date, Signature=[0-9a-f]{64}");
  EXPECT_TRUE(std::regex_match(signed_headers.at("Authorization"), authorization_form))
      << signed_headers.at("Authorization");
  // Each of the four differs from the reference in one input, so an equal header would mean that
  // this input is missing from the signature.
  for (const auto& other : others) EXPECT_NE(other.at("Authorization"), signed_headers.at("Authorization"));
}

}  // namespace

/*
 * Exercises the CTR file header as a byte region: a magic string, then JSON text, then a NUL. A
 * header made from a mode and a KMS client holds a new key with its wrapped form, and to_bytes
 * lays it out. The parsing constructor takes such bytes and has the KMS unwrap the key again. The
 * tests follow that round trip, pin the exact text and size limit, then feed hand-built regions to
 * check which error each defect raises.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <regex>

#include "quorvantix/base64.h"
#include "quorvantix/ctr.h"
#include "quorvantix/header_error.h"
#include "tests/support/kms_fixture.h"

namespace {

using Bytes = std::vector<unsigned char>;
using nlohmann::json;
using CtrHeaderTest = quorvantix::testing::KmsSuite;

// Sixteen characters, so the JSON document starts at offset 16 of a region.
const std::string kMagic = "V3llumS3alF0rmat";

// region is a header region holding the magic, |text| and a NUL.
std::string region(const std::string& text) { return kMagic + text + std::string(1, '\0'); }

TEST_F(CtrHeaderTest, RoundTripsThroughTheKms) {
  // Only the exact spelling "CTR-256" selects the 32-byte key here. The lower-case, CTR-GMAC-256
  // and empty arguments fall back to CTR-128 without an error, and the header stores the resolved
  // name, not the argument.
  const struct {
    std::string mode_argument, mode;
    std::size_t key_size;
  } modes[] = {{"CTR-256", "CTR-256", 32}, {"CTR-128", "CTR-128", 16},
               {"ctr-256", "CTR-128", 16}, {"CTR-GMAC-256", "CTR-128", 16}, {"", "CTR-128", 16}};
  for (const auto& m : modes) {
    SCOPED_TRACE("mode \"" + m.mode_argument + "\"");
    // A newline, quotes, a backslash, a two-byte UTF-8 character and a control byte come back
    // unchanged only if JSON escaping works in both directions.
    const std::string extra = "line one\nsaid \"hi\" \\ caf\xC3\xA9 \x01";
    CtrHeader written(m.mode_argument, 4096, kms(), extra);
    EXPECT_EQ(written.mode, m.mode);
    EXPECT_EQ(written.key_size, m.key_size);
    EXPECT_EQ(written.header_size, 4096u);
    // The non-zero fill proves that the NUL at n - 1 was written by to_bytes and was not already
    // in the buffer. The returned length counts that NUL.
    std::string bytes(4096, '\x7F');
    const std::uint64_t n = written.to_bytes(bytes.data());
    EXPECT_EQ(n, written.to_string().size() + 1);
    EXPECT_EQ(bytes[n - 1], '\0');

    const CtrHeader parsed(bytes.data(), bytes.size(), kms());
    EXPECT_EQ(parsed.mode, m.mode);
    EXPECT_EQ(parsed.key_size, m.key_size);
    EXPECT_EQ(0, std::memcmp(parsed.key, written.key, m.key_size));
    EXPECT_EQ(0, std::memcmp(parsed.iv, written.iv, 16));
    EXPECT_EQ(parsed.file_timestamp, written.file_timestamp);
    EXPECT_EQ(parsed.extra, extra);
    // The region size is not a member of the document, so parsing cannot recover the 4096 used for
    // writing and reports 262144 instead.
    EXPECT_EQ(parsed.header_size, 262144u);
    // The wrapped key is not kept after parsing; only the unwrapped key is.
    EXPECT_TRUE(parsed.meta_data_key.empty());
  }
}

TEST_F(CtrHeaderTest, TextIsTheDump4FormInMemberOrder) {
  CtrHeader h(CTR_256, 4096, kms(), "x");
  const std::string text = h.to_string();
  ASSERT_EQ(text.compare(0, 16, kMagic), 0);
  EXPECT_EQ(text.find('\0'), std::string::npos);
  const std::string document = text.substr(16);
  const std::string iv = base64_encode(Bytes(h.iv, h.iv + 16));
  // Sixteen bytes are five groups of three, giving 20 characters, plus one byte left over that
  // becomes two characters and "==", 24 in all.
  EXPECT_EQ(iv.size(), 24u);
  EXPECT_EQ(iv.substr(22), "==");
  // The members come out in alphabetical order, because nlohmann::json keeps object keys sorted by
  // default, with an indent of four spaces and no newline at the end.
  const std::string expected = "{\n    \"extra\": \"x\",\n    \"file_timestamp\": " +
                               std::to_string(h.file_timestamp) + ",\n    \"iv\": \"" + iv +
                               "\",\n    \"meta_data_key\": \"" + h.meta_data_key +
                               "\",\n    \"mode\": \"CTR-256\"\n}";
  EXPECT_EQ(document, expected);
}

TEST_F(CtrHeaderTest, HeaderSizeLimits) {
  const CtrHeader probe(CTR_128, 4096, kms(), "");
  // The size limits below rely on every header with this mode and extra text having the same text
  // length.
  const std::size_t text = CtrHeader(probe).to_string().size();  // 16 + L
  try {
    CtrHeader too_small(CTR_128, text, kms(), "");
    ADD_FAILURE() << "a region of 16 + L bytes was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "CtrHeader: header size is too large");
  }
  // One byte more than the text makes room for the NUL, so this is the smallest region size
  // accepted.
  CtrHeader exact(CTR_128, text + 1, kms(), "");
  std::string bytes(text + 1, 'x');
  EXPECT_EQ(exact.to_bytes(bytes.data()), text + 1);  // fills the region exactly
  EXPECT_EQ(bytes.back(), '\0');
}

TEST_F(CtrHeaderTest, ParsingFailuresWithTheirMessages) {
  const std::string key16 = wrapped(Bytes(16, 1)), key32 = wrapped(Bytes(32, 2));
  const std::string iv = base64_encode(Bytes(16, 3));
  // The cases also fix the order of the checks: size, magic, wrapped key present, unwrapping, key
  // size, then IV. Eighteen bytes fail on size although their magic is wrong too, while
  // region("{}") with 16 + 2 + 1 = 19 bytes gets as far as the magic. The CTR-GMAC-256 case has no
  // IV, yet its key size is reported first.
  const struct {
    std::string bytes;
    std::string message;
  } cases[] = {
      {std::string(18, 'V'), "CtrHeader: header size is too small"},
      {"X" + region("{}").substr(1), "CtrHeader: magic number does not match"},
      {region("[1, 2]"), "CtrHeader: no meta_data_key in header"},
      {region("7   "), "CtrHeader: no meta_data_key in header"},
      {region(R"({"iv": ")" + iv + R"("})"), "CtrHeader: no meta_data_key in header"},
      {region(R"({"meta_data_key": "garbage", "iv": ")" + iv + R"("})"), "CtrHeader: decrypt data key failed"},
      {region(R"({"meta_data_key": ")" + key32 + R"(", "iv": ")" + iv + R"("})"), "CtrHeader: key size invalid: 32"},
      {region(R"({"mode": "CTR-GMAC-256", "meta_data_key": ")" + key32 + R"("})"), "CtrHeader: key size invalid: 32"},
      {region(R"({"mode": "CTR-256", "meta_data_key": ")" + key16 + R"("})"), "CtrHeader: key size invalid: 16"},
      {region(R"({"meta_data_key": ")" + key16 + R"("})"), "CtrHeader: no iv in header"},
      {region(R"({"meta_data_key": ")" + key16 + R"(", "iv": ")" + base64_encode(Bytes(15, 1)) + R"("})"),
       "CtrHeader: iv size invalid"},
      {region(R"({"meta_data_key": ")" + key16 + R"(", "iv": ")" + base64_encode(Bytes(17, 1)) + R"("})"),
       "CtrHeader: iv size invalid"},
  };
  for (const auto& c : cases) {
    // JSON library exceptions do not derive from std::runtime_error, so one raised here would
    // escape the loop and fail the test.
    try {
      CtrHeader h(c.bytes.data(), c.bytes.size(), kms());
      ADD_FAILURE() << "parsed: " << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// A KMS failure comes with why the KMS failed, from the one request made,
// and only a KMS failure carries one.
TEST_F(CtrHeaderTest, KmsFailuresSayWhyTheKmsFailed) {
  using quorvantix::HeaderError;
  const std::string iv = base64_encode(Bytes(16, 3));
  // Returns the error by value so that it outlives the catch block. If parsing succeeds, the
  // failure is recorded and a placeholder lets the test continue.
  const auto reading_failure = [&](const std::string& document) -> HeaderError {
    const std::string bytes = region(document);
    try {
      CtrHeader h(bytes.data(), bytes.size(), kms());
    } catch (const HeaderError& e) {
      return e;
    }
    ADD_FAILURE() << "parsed: " << document;
    return HeaderError(HeaderError::Reason::kDocument, "");
  };
  const HeaderError refused = reading_failure(R"({"meta_data_key": "garbage", "iv": ")" + iv + R"("})");
  EXPECT_EQ(std::string(refused.what()), "CtrHeader: decrypt data key failed");
  EXPECT_EQ(refused.reason(), HeaderError::Reason::kKms);
  EXPECT_EQ(refused.kms_failure().kind, KmsFailure::Kind::kRefused);
  EXPECT_FALSE(refused.kms_failure().service_code.empty());
  EXPECT_NE(refused.kms_failure().http_status, 200);

  // This key unwraps properly, so the error arises after the KMS has succeeded and must carry
  // kNone.
  const HeaderError no_iv = reading_failure(R"({"meta_data_key": ")" + wrapped(Bytes(16, 1)) + R"("})");
  EXPECT_EQ(no_iv.reason(), HeaderError::Reason::kIv);
  EXPECT_EQ(no_iv.kms_failure().kind, KmsFailure::Kind::kNone);

  // Nothing listens on port 1 of the loopback address.
  const KmsClient unreachable("region-1", "id", "secret", "ring", "key", KmsEndpoint{"127.0.0.1:1", ""});
  // The constructor wraps the new key itself, so the connection failure surfaces there. Its reason
  // is kKms, as for the refusal above, and only the kind tells the two apart.
  try {
    CtrHeader h(CTR_256, 4096, unreachable, "");
    ADD_FAILURE() << "wrapped without a KMS";
  } catch (const HeaderError& e) {
    EXPECT_EQ(std::string(e.what()), "CtrHeader: fail to encrypt key with kms");
    EXPECT_EQ(e.reason(), HeaderError::Reason::kKms);
    EXPECT_EQ(e.kms_failure().kind, KmsFailure::Kind::kUnreachable);
    EXPECT_EQ(e.kms_failure().curl_code, 7);  // CURLE_COULDNT_CONNECT
  }
}

TEST_F(CtrHeaderTest, JsonErrorsPassThroughWithTheirTypes) {
  const std::string key16 = wrapped(Bytes(16, 1));
  const std::string iv = base64_encode(Bytes(16, 3));
  // Members without the enclosing braces, so that each case can add to an otherwise valid
  // document.
  const std::string good = R"("meta_data_key": ")" + key16 + R"(", "iv": ")" + iv + R"(")";
  const std::string not_json = region("{not json");
  EXPECT_THROW(CtrHeader(not_json.data(), not_json.size(), kms()), json::parse_error);
  // A complete object followed by more text is still an error, since everything before the NUL has
  // to be one document.
  const std::string trailing = region("{" + good + "} x");
  EXPECT_THROW(CtrHeader(trailing.data(), trailing.size(), kms()), json::parse_error);
  const struct {
    std::string member, text;
  } type_errors[] = {
      {R"("mode": 5)", "[json.exception.type_error.302] type must be string, but is number"},
      {R"("extra": [1])", "[json.exception.type_error.302] type must be string, but is array"},
      {R"("file_timestamp": "now")", "[json.exception.type_error.302] type must be number, but is string"},
  };
  for (const auto& c : type_errors) {
    const std::string bytes = region("{" + good + ", " + c.member + "}");
    try {
      CtrHeader h(bytes.data(), bytes.size(), kms());
      ADD_FAILURE() << c.member;
    } catch (const json::type_error& e) {
      // Compares the library's full wording, so a different nlohmann/json release may require new
      // expected strings.
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
  // An IV that is present with the wrong type gives a type error, not the "no iv in header"
  // message.
  const std::string iv_number = region(R"({"meta_data_key": ")" + key16 + R"(", "iv": 1})");
  EXPECT_THROW(CtrHeader(iv_number.data(), iv_number.size(), kms()), json::type_error);
}

TEST_F(CtrHeaderTest, LenientButBoundedReading) {
  const std::string key16 = wrapped(Bytes(16, 1));
  const std::string iv = base64_encode(Bytes(16, 3));
  // No NUL: parsed up to the end of the bytes given. Bytes after a NUL are
  // ignored. No timestamp, no extra: both default.
  const std::string text = kMagic + R"({"meta_data_key": ")" + key16 + R"(", "iv": ")" + iv + R"("})";
  const CtrHeader without_nul(text.data(), text.size(), kms());
  EXPECT_EQ(without_nul.file_timestamp, 0u);
  EXPECT_TRUE(without_nul.extra.empty());
  EXPECT_EQ(Bytes(without_nul.key, without_nul.key + 16), Bytes(16, 1));
  // The tail would be a parse error if it were read, as the trailing text in the previous test is.
  const std::string with_tail = text + std::string(1, '\0') + "garbage {";
  EXPECT_NO_THROW(CtrHeader(with_tail.data(), with_tail.size(), kms()));
}

}  // namespace

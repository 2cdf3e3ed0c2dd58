// Reading a header without the KMS, and the reason every header failure
// carries.
#include "quorvantix/header_document.h"

#include <gtest/gtest.h>

#include "quorvantix/base64.h"
#include "quorvantix/ctr.h"
#include "quorvantix/ctr_mac.h"
#include "tests/support/header_region.h"
#include "tests/support/kms_fixture.h"

namespace {

using Bytes = std::vector<unsigned char>;
using quorvantix::HeaderError;
using Reason = quorvantix::HeaderError::Reason;
using HeaderReasonTest = quorvantix::testing::KmsSuite;

// The 16 bytes before the JSON text. text_end counts from the start of the region, so it includes
// them: a text of 100 bytes ends at 116.
const std::string kMagic = "V3llumS3alF0rmat";
// A valid IV: 16 bytes, which base64 turns into 24 characters. The rows below use "AAAA" as a
// wrong one, since it decodes to 3 bytes.
const std::string kIv = base64_encode(Bytes(16, 3));

std::string region(const std::string& text, std::size_t size) {
  return quorvantix::testing::header_region(text, size);
}

// Runs f, which must throw a HeaderError with exactly this reason and message. The message is
// compared whole, so a change of wording fails here even when the reason stays the same.
template <class F>
void expect_header_error(Reason reason, const std::string& message, F&& f) {
  try {
    f();
    ADD_FAILURE() << "no exception; expected " << message;
  } catch (const HeaderError& e) {
    EXPECT_EQ(e.reason(), reason) << quorvantix::reason_name(e.reason()) << ": " << e.what();
    EXPECT_EQ(std::string(e.what()), message);
  }
}

TEST_F(HeaderReasonTest, DocumentOfARealFileWithoutTheKms) {
  CtrMacHeader chunked(CTR_GMAC_128, 4096, 8192, 100000, kms(), "caf\xC3\xA9\n");
  std::string bytes(4096, '\x55');  // the unused rest of the region is not read
  // to_bytes counts the NUL it writes after the text, so the text itself ends one byte earlier, at
  // written - 1.
  const std::uint64_t written = chunked.to_bytes(bytes.data());
  const quorvantix::HeaderDocument doc = quorvantix::read_header_document(bytes.data(), bytes.size());
  EXPECT_EQ(doc.text_end, written - 1);
  EXPECT_TRUE(doc.terminated);
  EXPECT_EQ(doc.mode, "CTR-GMAC-128");
  EXPECT_EQ(doc.meta_data_key, chunked.meta_data_key);
  EXPECT_EQ(Bytes(doc.iv.begin(), doc.iv.end()), Bytes(chunked.iv, chunked.iv + 16));
  EXPECT_EQ(doc.cipher_chunk_size, 8192u);
  EXPECT_EQ(doc.file_timestamp, chunked.file_timestamp);
  EXPECT_EQ(doc.extra, "caf\xC3\xA9\n");

  // Written over the first header in the same buffer. Whatever is left behind the new NUL must not
  // show up in the result, so cipher_chunk_size has to come back without a value.
  CtrHeader plain(CTR_256, 4096, kms(), "");
  plain.to_bytes(bytes.data());
  const quorvantix::HeaderDocument ctr = quorvantix::read_header_document(bytes.data(), bytes.size());
  EXPECT_EQ(ctr.mode, "CTR-256");
  EXPECT_FALSE(ctr.cipher_chunk_size);
  EXPECT_EQ(ctr.extra, "");

  // Only the two members every reader needs are required; the text may run
  // to the end of the bytes given.
  const std::string minimal = kMagic + R"({"meta_data_key": "k", "iv": ")" + kIv + R"("})";
  const quorvantix::HeaderDocument bare = quorvantix::read_header_document(minimal.data(), minimal.size());
  EXPECT_FALSE(bare.terminated);
  EXPECT_EQ(bare.text_end, minimal.size());
  EXPECT_FALSE(bare.mode || bare.cipher_chunk_size || bare.file_timestamp || bare.extra);
}

TEST(HeaderDocument, EveryMemberIsCheckedWithItsReason) {
  // Valid members without the braces, so that a row can put a bad member before or after them.
  // This reader is given no KMS and does not unwrap the key, so "k" will do.
  const std::string good = R"("meta_data_key": "k", "iv": ")" + kIv + "\"";
  // The first row is 15 bytes, one short of the magic; the second changes only its first letter.
  // The bad numbers include zero for the chunk size, a string, a fraction, a negative, 1e300 and
  // 18446744073709551616, which is 2^64, one more than the largest unsigned 64-bit integer.
  const struct {
    std::string bytes;
    Reason reason;
    std::string message;
  } cases[] = {
      {"V3llumS3alF0rma", Reason::kBadMagic, "HeaderDocument: magic number does not match"},
      {"v" + region("{" + good + "}", 64).substr(1), Reason::kBadMagic, "HeaderDocument: magic number does not match"},
      {region("[1, 2]", 64), Reason::kDocument, "HeaderDocument: document is not a JSON object"},
      {region(R"({"mode": 7, )" + good + "}", 64), Reason::kMode, "HeaderDocument: mode is not a string"},
      {region(R"({"iv": ")" + kIv + "\"}", 64), Reason::kMetaDataKey, "HeaderDocument: no meta_data_key in header"},
      {region(R"({"meta_data_key": ["k"], "iv": ")" + kIv + "\"}", 64), Reason::kMetaDataKey,
       "HeaderDocument: meta_data_key is not a string"},
      {region(R"({"meta_data_key": "k"})", 64), Reason::kIv, "HeaderDocument: no iv in header"},
      {region(R"({"meta_data_key": "k", "iv": 16})", 64), Reason::kIv, "HeaderDocument: iv is not a string"},
      {region(R"({"meta_data_key": "k", "iv": "AAAA"})", 64), Reason::kIv, "HeaderDocument: iv size invalid"},
      {region("{" + good + R"(, "cipher_chunk_size": "16M"})", 64), Reason::kChunkSize,
       "HeaderDocument: cipher_chunk_size is invalid"},
      {region("{" + good + R"(, "cipher_chunk_size": 0})", 64), Reason::kChunkSize,
       "HeaderDocument: cipher_chunk_size is invalid"},
      {region("{" + good + R"(, "cipher_chunk_size": 0.5})", 64), Reason::kChunkSize,
       "HeaderDocument: cipher_chunk_size is invalid"},
      {region("{" + good + R"(, "cipher_chunk_size": 1e300})", 64), Reason::kChunkSize,
       "HeaderDocument: cipher_chunk_size is invalid"},
      {region("{" + good + R"(, "file_timestamp": -1})", 64), Reason::kTimestamp,
       "HeaderDocument: file_timestamp is invalid"},
      {region("{" + good + R"(, "file_timestamp": "2026"})", 64), Reason::kTimestamp,
       "HeaderDocument: file_timestamp is invalid"},
      {region("{" + good + R"(, "file_timestamp": 18446744073709551616})", 64), Reason::kTimestamp,
       "HeaderDocument: file_timestamp is invalid"},
      {region("{" + good + R"(, "extra": {"a": 1}})", 64), Reason::kExtra, "HeaderDocument: extra is not a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    expect_header_error(c.reason, c.message, [&] { quorvantix::read_header_document(c.bytes.data(), c.bytes.size()); });
  }

  // The chunk must hold the region (at least the text and its NUL), a tag
  // and one plain byte. A text of 100 bytes ends at 116: a chunk of 133
  // bytes is too small, 134 the least.
  auto padded = [&](std::uint64_t chunk) {
    // With a three-digit chunk the text is 81 characters so far. Spaces, which JSON allows before
    // the brace, fill it to 99 and the brace makes 100. resize would cut a longer text short, so
    // the members must stay under that length.
    std::string text = "{" + good + R"(, "cipher_chunk_size": )" + std::to_string(chunk);
    text.resize(99, ' ');
    return region(text + "}", 0);
  };
  // 16 bytes of magic, 100 of text, 1 NUL, 16 of tag and 1 of plaintext make 134. With 133 no
  // plaintext byte is left.
  const std::string smallest = padded(134), too_small = padded(133);
  const quorvantix::HeaderDocument fits = quorvantix::read_header_document(smallest.data(), smallest.size());
  EXPECT_EQ(fits.text_end, 116u);
  EXPECT_EQ(fits.cipher_chunk_size, 134u);
  expect_header_error(Reason::kChunkSize, "HeaderDocument: cipher_chunk_size is invalid",
                      [&] { quorvantix::read_header_document(too_small.data(), too_small.size()); });

  // A text that is not JSON carries the JSON library's explanation.
  const std::string broken = region(R"({"meta_data_key": )", 64);
  try {
    quorvantix::read_header_document(broken.data(), broken.size());
    ADD_FAILURE();
  } catch (const HeaderError& e) {
    EXPECT_EQ(e.reason(), Reason::kDocument);
    // rfind from position 0 can match only at the very start, so this is a prefix test. The rest
    // of the message is the JSON library's own detail and is left open.
    EXPECT_EQ(std::string(e.what()).rfind("HeaderDocument: text is not JSON: [json.exception.parse_error.101]", 0), 0u)
        << e.what();
  }

  // A number that no double holds is refused the same way, whichever member
  // holds it: the JSON library reports it as out_of_range, not as a parse
  // error.
  for (const char* member : {"file_timestamp", "cipher_chunk_size", "unknown"}) {
    SCOPED_TRACE(member);
    // 1e400 is beyond the largest double, about 1.8e308, so parsing itself fails and the reason is
    // kDocument. The 1e300 in the table above fits a double, passes the parser and is refused
    // later by the check of its member, with kChunkSize.
    const std::string huge = region("{" + good + ", \"" + member + "\": 1e400}", 0);
    try {
      quorvantix::read_header_document(huge.data(), huge.size());
      ADD_FAILURE();
    } catch (const HeaderError& e) {
      EXPECT_EQ(e.reason(), Reason::kDocument);
      EXPECT_EQ(std::string(e.what()).rfind("HeaderDocument: text is not JSON: [json.exception.out_of_range.406]", 0),
                0u)
          << e.what();
    }
  }

  // 75,000 levels of nesting in an unknown member: read, nothing recursed.
  const std::string nested = region("{" + good + R"(, "x": )" + std::string(75000, '[') + std::string(75000, ']') + "}", 0);
  EXPECT_EQ(quorvantix::read_header_document(nested.data(), nested.size()).meta_data_key, "k");
}

// The header classes' own failures are HeaderErrors whose reason says
// which check failed; their messages are those the classes always gave.
TEST_F(HeaderReasonTest, ClassFailuresCarryTheirReasons) {
  // Properly wrapped keys, since these classes unwrap them through the KMS. Without a mode in the
  // document CtrMacHeader takes 32 bytes and CtrHeader 16; the kKeySize rows swap the two.
  const std::string key32 = wrapped(Bytes(32, 2)), key16 = wrapped(Bytes(16, 1));
  const std::string good32 = R"("meta_data_key": ")" + key32 + R"(", "iv": ")" + kIv + "\"";
  const std::string good16 = R"("meta_data_key": ")" + key16 + R"(", "iv": ")" + kIv + "\"";
  // The rows also fix the order of checks: "junk" comes without an IV yet is reported as kKms, so
  // the key is unwrapped before the IV is looked at. The kCipherSize rows leave a chunk without
  // plaintext: 4096 + 16 is a region and a tag, and a total of 8192 + 16 in chunks of 8192 ends in
  // a second chunk that is only a tag.
  const struct {
    bool chunked;
    std::string text;
    unsigned long header_size, total;
    Reason reason;
    std::string message;
  } cases[] = {
      {true, "{" + good32 + "}", 4096, 4096 + 16, Reason::kCipherSize, "CtrMacHeader: cipher_total_size is invalid"},
      {true, "{" + good32 + "}", 16, 100, Reason::kHeaderSize, "CtrMacHeader: header size is too small"},
      {true, "[]", 4096, 5000, Reason::kDocument, "CtrMacHeader: no meta_data_key in header"},
      {true, R"({"iv": ")" + kIv + "\"}", 4096, 5000, Reason::kMetaDataKey, "CtrMacHeader: no meta_data_key in header"},
      {true, R"({"meta_data_key": "junk"})", 4096, 5000, Reason::kKms, "CtrMacHeader: decrypt data key failed"},
      {true, "{" + good16 + "}", 4096, 5000, Reason::kKeySize, "CtrMacHeader: key size invalid: 16"},
      {true, R"({"meta_data_key": ")" + key32 + "\"}", 4096, 5000, Reason::kIv, "CtrMacHeader: no iv in header"},
      {true, "{" + good32 + R"(, "cipher_chunk_size": 4112})", 4096, 5000, Reason::kChunkSize,
       "CtrMacHeader: cipher_chunk_size is invalid"},
      {true, "{" + good32 + R"(, "cipher_chunk_size": 8192})", 4096, 8192 + 16, Reason::kCipherSize,
       "CtrMacHeader: cipher_total_size is invalid"},
      {true, "{" + good32 + R"(, "file_timestamp": 1.5})", 4096, 5000, Reason::kTimestamp,
       "CtrMacHeader: file_timestamp is invalid"},
      {false, "{" + good16 + "}", 18, 0, Reason::kHeaderSize, "CtrHeader: header size is too small"},
      {false, "7", 64, 0, Reason::kDocument, "CtrHeader: no meta_data_key in header"},
      {false, "{" + good32 + "}", 4096, 0, Reason::kKeySize, "CtrHeader: key size invalid: 32"},
      {false, R"({"meta_data_key": ")" + key16 + R"(", "iv": "AAAA"})", 4096, 0, Reason::kIv,
       "CtrHeader: iv size invalid"},
      {false, "{" + good16 + R"(, "file_timestamp": -5})", 4096, 0, Reason::kTimestamp,
       "CtrHeader: file_timestamp is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string bytes = region(c.text, c.header_size);
    if (c.chunked) {
      expect_header_error(c.reason, c.message, [&] { CtrMacHeader(bytes.data(), c.header_size, c.total, kms()); });
    } else {
      expect_header_error(c.reason, c.message, [&] { CtrHeader(bytes.data(), c.header_size, kms()); });
    }
  }
  // Only the first letter is wrong. The document holds a 32-byte key, which CtrHeader would refuse
  // with kKeySize, so its kBadMagic shows that the magic is checked first.
  const std::string bad_magic = "v" + region("{" + good32 + "}", 4096).substr(1);
  expect_header_error(Reason::kBadMagic, "CtrMacHeader: magic number does not match",
                      [&] { CtrMacHeader(bad_magic.data(), 4096, 5000, kms()); });
  expect_header_error(Reason::kBadMagic, "CtrHeader: magic number does not match",
                      [&] { CtrHeader(bad_magic.data(), 4096, kms()); });

  // The writing constructors check their arguments too. A chunk of 4096 + 16 bytes would hold the
  // region and a tag but no plaintext.
  expect_header_error(Reason::kChunkSize, "CtrMacHeader: cipher_chunk_size is invalid",
                      [&] { CtrMacHeader(CTR_GMAC_128, 4096, 4096 + 16, 10, kms(), ""); });
  expect_header_error(Reason::kPlainSize, "CtrMacHeader: plain_total_size is invalid",
                      [&] { CtrMacHeader(CTR_GMAC_128, 4096, 8192, 0, kms(), ""); });
  // A region of 40 bytes leaves 24 after the magic, and the base64 IV alone takes that many.
  // kHeaderSize thus covers both a region too small to read and a text too large to write.
  expect_header_error(Reason::kHeaderSize, "CtrMacHeader: header size is too large",
                      [&] { CtrMacHeader(CTR_GMAC_128, 40, 8192, 10, kms(), ""); });
  expect_header_error(Reason::kHeaderSize, "CtrHeader: header size is too large",
                      [&] { CtrHeader(CTR_128, 40, kms(), ""); });
}

}  // namespace

// The reading of KMS answers (status and body to a result or a typed
// failure), and the wiping of the buffers that hold them.
#include "utils/src/kms_response.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "utils/src/wiping_allocator.h"

namespace {

using quorvantix::read_kms_response;
using Kind = KmsFailure::Kind;

// Each body is read as the answer to a request for the member "Plaintext". Curl code 0 and status
// 200 are the same for all of them, so the body alone decides: an Error object with a string Code
// is a refusal even under status 200.
TEST(KmsResponse, BodiesAreReadIntoAResultOrAKind) {
  const struct {
    const char* body;
    Kind kind;
    // True where the JSON library itself raised an error, by failing to parse or by finding a
    // number where a string was requested. Well-formed JSON of the wrong shape is a bad answer
    // too, but carries no exception.
    bool json_error;
  } cases[] = {
      {R"({"Result":{"Plaintext":"AAEC","Other":1},"Extra":[]})", Kind::kNone, false},
      {R"(  {"Result":{"Plaintext":""}}  )", Kind::kNone, false},
      {R"({"Error":{"Code":"KeyNotFound","Message":"no such key"}})", Kind::kRefused, false},
      {R"({"Error":{"Code":"OnlyACode"}})", Kind::kRefused, false},
      {R"({"Error":{"Code":17}})", Kind::kBadAnswer, false},
      {R"({"Result":{"CiphertextBlob":"x"}})", Kind::kBadAnswer, false},  // not the member asked for
      {R"({"Result":"Plaintext"})", Kind::kBadAnswer, false},
      {R"([{"Result":{"Plaintext":"x"}}])", Kind::kBadAnswer, false},
      {R"({"Result":{"plaintext":"x"}})", Kind::kBadAnswer, false},
      {R"({"Result":{"Plaintext":12}})", Kind::kBadAnswer, true},
      {R"({"Result":{"Plaintext":"x"}} trailing)", Kind::kBadAnswer, true},
      {"", Kind::kBadAnswer, true},
      {"<html>502</html>", Kind::kBadAnswer, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto reading = read_kms_response(0, 200, c.body, "Plaintext");
    EXPECT_EQ(reading.failure.kind, c.kind) << kms_failure_kind_name(reading.failure.kind);
    // Presence is tested, not content: the second case has an empty Plaintext and still yields a
    // text.
    EXPECT_EQ(reading.text.has_value(), c.kind == Kind::kNone);
    EXPECT_EQ(static_cast<bool>(reading.json_error), c.json_error);
  }
  EXPECT_EQ(*read_kms_response(0, 200, cases[0].body, "Plaintext").text, "AAEC");
}

TEST(KmsResponse, TheJsonErrorIsTheLibrarysOwn) {
  const auto not_json = read_kms_response(0, 502, "<html>", "CiphertextBlob");
  // Rethrowing the stored exception keeps its concrete type, so callers can tell a parse error
  // from a type error and catch either as they would from the library.
  EXPECT_THROW(std::rethrow_exception(not_json.json_error), nlohmann::json::parse_error);
  const auto number = read_kms_response(0, 200, R"({"Result":{"CiphertextBlob":1}})", "CiphertextBlob");
  EXPECT_THROW(std::rethrow_exception(number.json_error), nlohmann::json::type_error);
}

// The body passed in each case is a complete, valid answer with status 200. Used alone it would
// give a result, so a missing text shows that the curl code was considered first.
TEST(KmsResponse, ATransportFailureWinsOverAnyBody) {
  const struct {
    int curl_code;
    Kind kind;
  } cases[] = {
      {CURLE_COULDNT_CONNECT, Kind::kUnreachable}, {CURLE_COULDNT_RESOLVE_HOST, Kind::kUnreachable},
      {CURLE_PEER_FAILED_VERIFICATION, Kind::kTls}, {CURLE_SSL_CONNECT_ERROR, Kind::kTls},
      {CURLE_OPERATION_TIMEDOUT, Kind::kTimeout},   {CURLE_FILESIZE_EXCEEDED, Kind::kTooLarge},
      {CURLE_PARTIAL_FILE, Kind::kTransport},       {CURLE_RECV_ERROR, Kind::kTransport},
  };
  for (const auto& c : cases) {
    const auto reading = read_kms_response(c.curl_code, 200, R"({"Result":{"Plaintext":"AA"}})", "Plaintext");
    EXPECT_EQ(reading.failure.kind, c.kind) << c.curl_code;
    EXPECT_EQ(reading.failure.curl_code, c.curl_code);
    EXPECT_FALSE(reading.text);
  }
}

TEST(KmsResponse, ServerTextsAreCutAndMadePrintable) {
  // Longer than the excerpt limit, so the service code must come back cut to exactly kExcerptBytes
  // characters.
  const std::string long_code(1000, 'C');
  const std::string body = R"({"Error":{"Code":")" + long_code + R"(","Message":"bell\u0007 and \u00e9"}})";
  const auto reading = read_kms_response(0, 400, body, "Plaintext");
  EXPECT_EQ(reading.failure.kind, Kind::kRefused);
  EXPECT_EQ(reading.failure.http_status, 400);
  EXPECT_EQ(reading.failure.service_code, std::string(KmsFailure::kExcerptBytes, 'C'));
  EXPECT_EQ(reading.failure.service_message, "bell. and ..");  // U+00E9 is two UTF-8 bytes
  EXPECT_EQ(reading.failure.body_excerpt, body.substr(0, KmsFailure::kExcerptBytes));

  // The length is given explicitly. The five bytes are 0x01, {, 0xFF, a newline and }, and each
  // unprintable one turns into a dot: ".{..}".
  const std::string binary("\x01{\xff\n}", 5);
  // A transport failure keeps an excerpt of whatever had arrived, here with no HTTP status.
  EXPECT_EQ(read_kms_response(CURLE_RECV_ERROR, 0, binary, "Plaintext").failure.body_excerpt, ".{..}");
}

// RecordingAllocator hands out memory like std::allocator and keeps a copy of
// every block's content at the moment it is given back.
template <class T>
struct RecordingAllocator : std::allocator<T> {
  using value_type = T;
  // Containers rebind the allocator to their own node or character types. An inherited rebind,
  // where the standard library still has one, would lead back to std::allocator and skip the
  // recording.
  template <class U>
  struct rebind {
    using other = RecordingAllocator<U>;
  };
  RecordingAllocator() = default;
  template <class U>
  RecordingAllocator(const RecordingAllocator<U>&) noexcept {}
  // The copy is taken before the memory is released, because reading the block afterwards would be
  // undefined. n counts elements, so the block holds n * sizeof(T) bytes.
  void deallocate(T* p, std::size_t n) noexcept {
    const auto* bytes = reinterpret_cast<const unsigned char*>(p);
    freed().emplace_back(bytes, bytes + n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  // One list for each T: blocks of char are kept apart from those of other types, and a test that
  // reads the char list sees just those. The list itself uses the standard allocator, so recording
  // does not record itself.
  static std::vector<std::vector<unsigned char>>& freed() {
    static std::vector<std::vector<unsigned char>> blocks;
    return blocks;
  }
};
// The allocators hold no state, so a block obtained through one may be given back through another.
template <class T, class U>
bool operator==(const RecordingAllocator<T>&, const RecordingAllocator<U>&) { return true; }

// The recorder sits beneath the wiping allocator and receives a block when that one hands it on,
// so its copies show what the wiping left.
template <class T>
using RecordedWiping = quorvantix::WipingAllocator<T, RecordingAllocator<T>>;
using RecordedString = std::basic_string<char, std::char_traits<char>, RecordedWiping<char>>;
using RecordedJson = quorvantix::JsonWith<RecordedWiping>;

bool all_zero(const std::vector<unsigned char>& block) {
  return std::all_of(block.begin(), block.end(), [](unsigned char b) { return b == 0; });
}

TEST(WipingAllocator, EveryBufferAStringOutgrowsIsWiped) {
  auto& freed = RecordingAllocator<char>::freed();
  // The list is static and outlives each test, so blocks from earlier tests must be dropped first.
  freed.clear();
  {
    // The inner scope destroys the string before the checks, which puts its final buffer on the
    // list next to those it outgrew.
    RecordedString text;
    for (int i = 0; i < 5000; ++i) text += 'k';  // several reallocations
  }
  // Guards against an empty pass: the loop below would succeed without checking anything if no
  // block had been recorded.
  ASSERT_GE(freed.size(), 3u);
  for (const auto& block : freed) EXPECT_TRUE(all_zero(block)) << block.size() << " bytes left as they were";
}

TEST(WipingAllocator, ParsingAndDumpingADocumentLeaveNothingBehind) {
  const std::string key(700, 'Q');  // longer than any small-string buffer
  const std::string text = R"({"Result":{"Plaintext":")" + key + R"("},"list":["a","b"]})";
  auto& freed = RecordingAllocator<char>::freed();
  freed.clear();
  {
    const RecordedJson document = RecordedJson::parse(text);
    const RecordedString dumped = document.dump();
    const RecordedString member = document["Result"]["Plaintext"].get<RecordedString>();
    // The two string types differ in their allocator and cannot be compared directly. The
    // std::string copy uses ordinary memory, so it adds nothing to the recorded blocks.
    EXPECT_EQ(std::string(member.begin(), member.end()), key);
    EXPECT_NE(dumped.find(key.c_str()), RecordedString::npos);
  }
  ASSERT_FALSE(freed.empty());
  // The parser's token buffer, the member's value, the dump's output and the
  // document's nodes all went through the wiping allocator.
  std::size_t blocks_large_enough_for_the_key = 0;
  for (const auto& block : freed) {
    EXPECT_TRUE(all_zero(block));
    // Only a block of 700 bytes or more can hold the whole key; smaller ones come from short
    // strings or early stages of growth.
    if (block.size() >= key.size()) ++blocks_large_enough_for_the_key;
  }
  // Shows that the key really passed through recorded memory several times, so the zero checks
  // covered the buffers that matter.
  EXPECT_GE(blocks_large_enough_for_the_key, 3u);
}

}  // namespace

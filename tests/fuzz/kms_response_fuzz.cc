// The reading of a KMS answer (utils/src/kms_response.h) on hostile bodies.
//
// Input: one byte choosing the member the call expects and the transfer
// result (most often 0, a completed exchange), two bytes of HTTP status
// (little-endian), then the body. The reading agrees with an independent
// reading of the same body by the JSON library:
//   - a failed transfer is a transport failure whatever the body says;
//   - a body that is not JSON (or holds a number beyond a double), or whose
//     expected member is not a string, is a bad answer carrying the JSON
//     library's error;
//   - "Result" with the expected string member gives exactly that text;
//   - an {"Error": {"Code": string}} document is a refusal with that code;
//   - anything else is a bad answer;
// and every text taken from the body for messages is printable ASCII of at
// most KmsFailure::kExcerptBytes bytes.
#include <nlohmann/json.hpp>
#include <string>

#include "tests/fuzz/fuzz_input.h"
#include "utils/src/kms_response.h"

namespace {

using Kind = KmsFailure::Kind;

bool printable_excerpt(const std::string& text) {
  if (text.size() > KmsFailure::kExcerptBytes) return false;
  for (const char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// The member |name| of |object| when it is an object that has it.
const nlohmann::json* member(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

void check_excerpts(const KmsFailure& failure) {
  FUZZ_CHECK(printable_excerpt(failure.service_code));
  FUZZ_CHECK(printable_excerpt(failure.service_message));
  FUZZ_CHECK(printable_excerpt(failure.body_excerpt));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput input(data, size);
  const std::uint8_t choice = input.byte();
  const char* expected = choice % 2 == 0 ? "Plaintext" : "CiphertextBlob";
  const int curl_code = choice % 8 == 7 ? choice / 8 : 0;
  const long http_status = input.byte() | input.byte() << 8;
  const std::vector<char> rest = input.rest();
  const std::string_view body(rest.data(), rest.size());

  const quorvantix::KmsReading reading =
      quorvantix::read_kms_response(curl_code, http_status, body, expected);
  const KmsFailure& failure = reading.failure;
  check_excerpts(failure);
  FUZZ_CHECK_EQ(reading.text.has_value(), failure.kind == Kind::kNone);
  if (failure.kind != Kind::kNone) {
    FUZZ_CHECK_EQ(failure.curl_code, curl_code);
    FUZZ_CHECK_EQ(failure.http_status, http_status);
  }
  if (curl_code != 0) {
    FUZZ_CHECK(failure.kind == quorvantix::transport_failure_kind(curl_code));
    FUZZ_CHECK(failure.kind != Kind::kNone && failure.kind != Kind::kRefused &&
               failure.kind != Kind::kBadAnswer);
    FUZZ_CHECK(!reading.json_error);
    return 0;
  }

  nlohmann::json document;
  try {
    document = nlohmann::json::parse(body.begin(), body.end());
  } catch (const nlohmann::json::exception&) {  // parse_error, or out_of_range for 1e999
    FUZZ_CHECK(failure.kind == Kind::kBadAnswer);
    FUZZ_CHECK(reading.json_error);
    return 0;
  }
  const nlohmann::json* result = member(document, "Result");
  const nlohmann::json* value = result ? member(*result, expected) : nullptr;
  if (value != nullptr && value->is_string()) {
    FUZZ_CHECK(failure.kind == Kind::kNone);
    const std::string& text = value->get_ref<const std::string&>();
    FUZZ_CHECK(std::string(reading.text->begin(), reading.text->end()) == text);
    FUZZ_CHECK(!reading.json_error);
    return 0;
  }
  if (value != nullptr) {
    FUZZ_CHECK(failure.kind == Kind::kBadAnswer);
    FUZZ_CHECK(reading.json_error);
    return 0;
  }
  FUZZ_CHECK(!reading.json_error);
  const nlohmann::json* error = member(document, "Error");
  const nlohmann::json* code = error ? member(*error, "Code") : nullptr;
  if (code != nullptr && code->is_string()) {
    FUZZ_CHECK(failure.kind == Kind::kRefused);
    const std::string& code_text = code->get_ref<const std::string&>();
    FUZZ_CHECK(failure.service_code.size() ==
               std::min(code_text.size(), KmsFailure::kExcerptBytes));
  } else {
    FUZZ_CHECK(failure.kind == Kind::kBadAnswer);
  }
  return 0;
}

// The development KMS's reading of requests, on hostile requests, and
// against the library's signing of the requests KmsClient sends.
//
// Input: a byte choosing the check, then its fields, separated by NUL bytes.
//   0 verify_signature on a request made of the fields (method, target,
//     "name: value" header lines, body). It refuses with a 4xx status and an
//     error code, or accepts; it never accepts a request whose Authorization
//     header does not carry the signature of the one known secret.
//   1 A request as KmsClient builds it (build_request: region, keyring and key
//     name, Action, the JSON body), as it arrives on the wire: it verifies,
//     the server reads back the same query, and changing one byte of the
//     body makes it fail.
//   2 KeyStore: a fuzzed blob unwraps to nothing or to a key of the store;
//     a fuzzed data key wraps and unwraps to itself; base64 round-trips.
//   3 percent_decode undoes percent_encode, with and without "/".
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "quorvantix/kms_client.h"
#include "tests/fuzz/fuzz_input.h"
#include "tools/kms-dev-server/key_store.h"
#include "tools/kms-dev-server/wire_signature.h"

namespace {

const std::map<std::string, std::string> kCredentials = {{"AKIDFUZZ", "fuzz-secret"}};

std::vector<std::string> fields_of(const std::vector<char>& bytes) {
  std::vector<std::string> fields(1);
  for (const char c : bytes) {
    if (c == '\0') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

std::string field(const std::vector<std::string>& fields, std::size_t i) {
  return i < fields.size() ? fields[i] : std::string();
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

// A header lookup, by name in any case, over |headers|.
std::function<std::string(const std::string&)> lookup(const std::map<std::string, std::string>& headers) {
  return [&headers](const std::string& name) {
    for (const auto& [n, v] : headers) {
      if (lower(n) == lower(name)) return v;
    }
    return std::string();
  };
}

void check_hostile_request(const std::vector<std::string>& fields) {
  std::map<std::string, std::string> headers;
  std::string lines = field(fields, 2);
  for (std::size_t at = 0; at < lines.size();) {
    const std::size_t end = std::min(lines.find('\n', at), lines.size());
    const std::string line = lines.substr(at, end - at);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) headers[line.substr(0, colon)] = line.substr(colon + 1);
    at = end + 1;
  }
  const kms_dev::WireRequest request{field(fields, 0), field(fields, 1), lookup(headers), field(fields, 3)};
  const kms_dev::Verdict verdict = kms_dev::verify_signature(request, kCredentials, std::time(nullptr));
  if (!verdict.ok()) {
    FUZZ_CHECK(verdict.status >= 400 && verdict.status < 500);
    FUZZ_CHECK(!verdict.message.empty());
  }
  kms_dev::query_parameters(request.target);
}

// Only the characters a region or service name has.
std::string name_of(const std::string& text, const char* fallback) {
  std::string name;
  for (const char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') name += c;
  }
  return name.empty() ? fallback : name;
}

void check_signed_request(const std::vector<std::string>& fields) {
  const std::string host = "127.0.0.1:8443";
  quorvantix::StringMap query = {{"Action", field(fields, 3).size() % 2 ? "Encrypt" : "Decrypt"},
                                 {"Version", "2021-02-18"},
                                 {"KeyringName", field(fields, 1)},
                                 {"KeyName", field(fields, 2)}};
  const std::string body = field(fields, 3);
  const quorvantix::StringMap headers = {{"content-type", "application/json"},
                                         {"content-length", std::to_string(body.size())}};
  const auto request = build_request(name_of(field(fields, 0), "local"), "kms", "AKIDFUZZ", "fuzz-secret", "https",
                                     "POST", host, "", query, headers, body);
  // What the server sees: the request line's target, and the headers curl
  // sends (those of the request with a value).
  std::string target = request->url.substr(std::string("https://").size() + host.size());
  if (target.empty() || target[0] != '/') target.insert(0, "/");
  std::map<std::string, std::string> sent;
  for (const auto& [name, value] : request->headers) {
    if (!value.empty()) sent[name] = value;
  }
  sent["Host"] = host;
  kms_dev::WireRequest wire{"POST", target, lookup(sent), request->body};
  const kms_dev::Verdict verdict = kms_dev::verify_signature(wire, kCredentials, std::time(nullptr));
  if (!verdict.ok()) fuzz::report_finding(__FILE__, __LINE__, "a signed request is refused: " + verdict.message);

  std::map<std::string, std::string> read;
  for (const auto& [name, value] : kms_dev::query_parameters(target)) read[name] = value;
  for (const auto& [name, value] : query) FUZZ_CHECK_EQ(read[name], value);

  wire.body += 'x';
  FUZZ_CHECK(!kms_dev::verify_signature(wire, kCredentials, std::time(nullptr)).ok());
}

void check_key_store(const std::vector<std::string>& fields) {
  kms_dev::KeyStore store;
  store.ensure({"ring", "key"});
  std::string error;
  const auto unwrapped = store.unwrap(field(fields, 0), error);
  if (!unwrapped) FUZZ_CHECK(error == "KeyNotFound" || error == "InvalidCiphertext");

  const std::string text = field(fields, 1);
  const kms_dev::Bytes key(text.begin(), text.end());
  const auto blob = store.wrap({"ring", "key"}, key);
  FUZZ_CHECK(blob.has_value());
  const auto back = store.unwrap(*blob, error);
  FUZZ_CHECK(back.has_value() && *back == key);
  const auto decoded = kms_dev::from_base64(kms_dev::to_base64(key));
  FUZZ_CHECK(decoded.has_value() && *decoded == key);
  kms_dev::from_base64(field(fields, 2));
}

void check_percent_codec(const std::vector<std::string>& fields) {
  const std::string text = field(fields, 0);
  for (const bool keep_slash : {false, true}) {
    FUZZ_CHECK_EQ(kms_dev::percent_decode(kms_dev::percent_encode(text, keep_slash)), text);
  }
  kms_dev::percent_decode(field(fields, 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput input(data, size);
  const unsigned check = input.byte() % 4;
  const std::vector<std::string> fields = fields_of(input.rest());
  switch (check) {
    case 0: check_hostile_request(fields); break;
    case 1: check_signed_request(fields); break;
    case 2: check_key_store(fields); break;
    default: check_percent_codec(fields); break;
  }
  return 0;
}

/*
 * Answers each KMS request in a fixed order: log it, give a configured fault if there is one,
 * verify the signature, then check the version, parse the JSON and dispatch to encrypt or decrypt.
 * Each step that fails writes its own error answer and ends the request. The key operations go
 * through keys_, while this code converts between JSON, base64 and HTTP statuses. Requests run on
 * several threads; they read options_ and keys_ without changing them, and log_mutex_ serializes
 * writes to the request log.
 */
#include "tools/kms-dev-server/dev_kms.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <thread>

#include "tools/kms-dev-server/wire_signature.h"

namespace kms_dev {
namespace {

void answer_error(httplib::Response& res, int status, const std::string& code, const std::string& message) {
  res.status = status;
  res.set_content(nlohmann::json{{"Error", {{"Code", code}, {"Message", message}}}}.dump(), "application/json");
}

}  // namespace

void DevKms::handle(const httplib::Request& req, httplib::Response& res) {
  log_request(req);
  // This comes before the signature check, so a fault is answered even to a request whose
  // signature would be refused.
  if (answer_fault(res)) return;

  // The signature is checked over the target and body as received, before either is parsed,
  // because a decoded and rebuilt form could differ in bytes from what the client signed.
  const kms_dev::WireRequest wire{req.method, req.target,
                                  [&req](const std::string& name) { return req.get_header_value(name.c_str()); },
                                  req.body};
  const kms_dev::Verdict verdict = kms_dev::verify_signature(wire, credentials_, std::time(nullptr));
  if (!verdict.ok()) return answer_error(res, verdict.status, verdict.code, verdict.message);

  std::map<std::string, std::string> query;
  // A repeated parameter keeps its last value. Looking up an absent one with [] yields an empty
  // string, so a missing Version fails the test below like a wrong one.
  for (const auto& [name, value] : kms_dev::query_parameters(req.target)) query[name] = value;
  if (query["Version"] != "2021-02-18") return answer_error(res, 400, "InvalidVersion", "unsupported Version");
  nlohmann::json body;
  try {
    body = nlohmann::json::parse(req.body);
  } catch (const std::exception&) {
    return answer_error(res, 400, "SerializationException", "the body is not JSON");
  }

  if (query["Action"] == "Encrypt") return encrypt(query, body, res);
  if (query["Action"] == "Decrypt") return decrypt(body, res);
  answer_error(res, 400, "InvalidAction", "unknown Action");
}

void DevKms::encrypt(std::map<std::string, std::string>& query, const nlohmann::json& body, httplib::Response& res) {
  if (!body.is_object() || !body.contains("Plaintext") || !body["Plaintext"].is_string()) {
    return answer_error(res, 400, "ValidationException", "Plaintext is missing");
  }
  const auto plaintext = kms_dev::from_base64(body["Plaintext"].get<std::string>());
  if (!plaintext) return answer_error(res, 400, "ValidationException", "Plaintext is not base64");
  // These lookups may insert empty entries, which is why |query| is not const. A missing name then
  // becomes an empty string and is looked up like any other.
  const auto blob = keys_.wrap({query["KeyringName"], query["KeyName"]}, *plaintext);
  if (!blob) return answer_error(res, 404, "KeyNotFound", "no such keyring and key name");
  res.set_content(nlohmann::json{{"Result", {{"CiphertextBlob", *blob}}}}.dump(), "application/json");
}

void DevKms::decrypt(const nlohmann::json& body, httplib::Response& res) {
  if (!body.is_object() || !body.contains("CiphertextBlob") || !body["CiphertextBlob"].is_string()) {
    return answer_error(res, 400, "ValidationException", "CiphertextBlob is missing");
  }
  std::string error;
  const auto key = keys_.unwrap(body["CiphertextBlob"].get<std::string>(), error);
  // unwrap sets |error| to the code sent to the client: an unknown key gives 404, a malformed or
  // altered blob 400.
  if (!key) return answer_error(res, error == "KeyNotFound" ? 404 : 400, error, "the blob cannot be unwrapped");
  res.set_content(nlohmann::json{{"Result", {{"Plaintext", kms_dev::to_base64(*key)}}}}.dump(),
                  "application/json");
}

// Returns true when |res| already holds the final answer and handle must stop. "stall" only
// delays: it sleeps on the request's own thread and returns false, so the normal answer follows.
// An unrecognized fault name also returns false.
bool DevKms::answer_fault(httplib::Response& res) {
  const std::string& fault = options_.fault;
  if (fault == "html") {
    res.status = 502;
    res.set_content("<html><body><h1>502 Bad Gateway</h1></body></html>", "text/html");
  } else if (fault == "invalid-json") {
    res.set_content(R"({"Result": {"CiphertextBlob": )", "application/json");
  } else if (fault == "number") {
    // This is well-formed JSON with numbers where strings belong, so it gets past a client's
    // parser and tests its type checks.
    res.set_content(R"({"Result":{"CiphertextBlob":12345,"Plaintext":12345}})", "application/json");
  } else if (fault == "error-500") {
    answer_error(res, 500, "InternalFailure", "the service failed");
  } else if (fault == "close") {
    // Promises a body and sends none of it: the connection drops mid-answer.
    res.set_content_provider(1024, "application/json",
                             [](size_t, size_t, httplib::DataSink&) { return false; });
  } else if (fault == "huge") {
    answer_huge(res);
  } else if (fault == "drip") {
    answer_drip(res);
  } else if (fault == "stall") {
    std::this_thread::sleep_for(std::chrono::seconds(options_.stall_seconds));
    return false;
  } else {
    return false;
  }
  return true;
}

void DevKms::answer_huge(httplib::Response& res) {
  // The shift turns MiB into bytes: 3 becomes 3145728. The provider runs after this method has
  // returned, so it captures the value by copy.
  const std::size_t padding = static_cast<std::size_t>(options_.huge_mib) << 20;
  res.set_chunked_content_provider("application/json", [padding](size_t sent, httplib::DataSink& sink) {
    static const std::string kHead = R"({"Pad":")";
    static const std::string kTail = R"(","Result":{"CiphertextBlob":"AAAA","Plaintext":"AAAA"}})";
    static const std::string kBlock(64 << 10, 'A');
    if (sent == 0) return sink.write(kHead.data(), kHead.size());
    // |sent| counts body bytes already written, including the 8 of kHead. Subtracting them gives
    // the padding so far, and min trims the last block so that the padding ends exactly at
    // |padding|.
    const std::size_t padded = sent - kHead.size();
    if (padded < padding) return sink.write(kBlock.data(), std::min(kBlock.size(), padding - padded));
    const bool written = sink.write(kTail.data(), kTail.size());
    // A chunked answer has no declared length, so done() is what tells the client that the body is
    // complete.
    sink.done();
    return written;
  });
}

void DevKms::answer_drip(httplib::Response& res) {
  // 90 spaces plus 55 characters of JSON make 145 bytes, about 14.5 s at one byte per 100 ms.
  // Leading whitespace is legal in JSON, so the answer still parses. The string is static because
  // the provider uses it after this method returns.
  static const std::string kAnswer =
      std::string(90, ' ') + R"({"Result":{"CiphertextBlob":"AAAA","Plaintext":"AAAA"}})";
  res.set_chunked_content_provider("application/json", [](size_t sent, httplib::DataSink& sink) {
    if (sent == kAnswer.size()) {
      sink.done();
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return sink.write(kAnswer.data() + sent, 1);
  });
}

void DevKms::log_request(const httplib::Request& req) {
  if (options_.request_log.empty()) return;
  // The lock is held from opening the file to the end of the entry, so entries of concurrent
  // requests do not interleave.
  std::lock_guard<std::mutex> lock(log_mutex_);
  std::ofstream log(options_.request_log, std::ios::app);
  log << req.method << ' ' << req.target << '\n';
  for (const auto& [name, value] : req.headers) log << name << ": " << value << '\n';
  log << '\n' << req.body << "\n----\n";
}

}  // namespace kms_dev

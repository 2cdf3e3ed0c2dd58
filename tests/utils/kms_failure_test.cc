// What the KmsFailure overloads of KmsClient::encrypt and decrypt report for
// each way a KMS call can fail, against the development server on loopback.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quorvantix/kms_client.h"
#include "tests/support/kms_dev_server.h"
#include "tests/support/log_capture.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Kind = KmsFailure::Kind;
using namespace quorvantix::testing;

// Builds a client for the development server's key id, keyring and key. Host and CA file are
// separate arguments so that a test can pair one server's address with another server's CA, and
// the secret can be replaced to spoil the signature and nothing else.
KmsClient client_for(const std::string& host, const std::string& ca_file,
                     const std::string& secret = kSecretAccessKey) {
  return KmsClient("region-1", kAccessKeyId, secret, kKeyring, kKeyName, KmsEndpoint{host, ca_file});
}

std::vector<std::string> messages(const LogCapture& log) {
  std::vector<std::string> texts;
  for (const auto& r : log.records()) texts.push_back(r.message);
  return texts;
}

// Both calls with a failure to fill; the output arguments must stay as they were.
struct Outcome {
  // Return values of the two calls: 1 for success, 0 for failure.
  int encrypted, decrypted;
  KmsFailure encrypt_failure, decrypt_failure;
  std::vector<std::string> records;
};

// Runs encrypt and then decrypt under one log capture, so that records holds encrypt's entry
// before decrypt's. The blob given to decrypt is not a real one, so even a healthy server leads to
// encrypted == 1 and decrypted == 0; a caller that expects both to fail needs a fault that hits
// both calls.
Outcome run_both(const KmsClient& kms) {
  LogCapture log;
  Outcome o;
  std::string blob = "untouched";
  Bytes key = {42};
  o.encrypted = kms.encrypt(Bytes(32, 7), blob, o.encrypt_failure);
  o.decrypted = kms.decrypt("not-a-blob", key, o.decrypt_failure);
  // The sentinels are checked just after a failure, because a successful call replaces them.
  // Neither is empty, so an output that was cleared on the way to the failure would show up as
  // well.
  if (o.encrypted == 0) { EXPECT_EQ(blob, "untouched"); }
  if (o.decrypted == 0) { EXPECT_EQ(key, Bytes{42}); }
  o.records = messages(log);
  return o;
}

// The records the overloads without a KmsFailure write for the same answers; their
// JSON errors are swallowed here, since only the records are compared.
std::vector<std::string> records_of_plain_calls(const KmsClient& kms) {
  // This capture sees the records of the two calls below and none from an earlier run_both, whose
  // own capture has ended by then.
  LogCapture log;
  std::string blob;
  Bytes key;
  // Each call has its own try block: an answer that makes encrypt throw must not keep decrypt from
  // running, or its record would be missing from the comparison.
  try {
    kms.encrypt(Bytes(32, 7), blob);
  } catch (const nlohmann::json::exception&) {
  }
  try {
    kms.decrypt("not-a-blob", key);
  } catch (const nlohmann::json::exception&) {
  }
  return messages(log);
}

// Each case starts its own server, which gives the same faulty answer to both calls. The HTTP
// exchange itself completes in all four cases, so the kind has to come from the status and the
// body.
TEST(KmsFailure, EachFaultOfTheServerHasItsKind) {
  const struct {
    const char* fault;
    Kind kind;
    long http_status;
    const char* service_code;
    const char* excerpt_start;
  } cases[] = {
      {"error-500", Kind::kRefused, 500, "InternalFailure", R"({"Error":{"Code":"InternalFailure")"},
      {"html", Kind::kBadAnswer, 502, "", "<html><body><h1>502 Bad Gateway"},
      {"invalid-json", Kind::kBadAnswer, 200, "", R"({"Result": {"CiphertextBlob": )"},
      {"number", Kind::kBadAnswer, 200, "", R"({"Result":{"CiphertextBlob":12345)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    KmsDevServer server({"--fault", c.fault});
    const KmsClient kms = client_for(server.host(), server.ca_file());
    const Outcome o = run_both(kms);
    EXPECT_EQ(o.encrypted, 0);
    EXPECT_EQ(o.decrypted, 0);
    for (const KmsFailure& f : {o.encrypt_failure, o.decrypt_failure}) {
      EXPECT_EQ(f.kind, c.kind) << kms_failure_kind_name(f.kind);
      // An HTTP status such as 500 or 502 is not a curl error: the transfer succeeded, so the code
      // stays 0.
      EXPECT_EQ(f.curl_code, 0);
      EXPECT_EQ(f.http_status, c.http_status);
      EXPECT_EQ(f.service_code, c.service_code);
      // rfind with position 0 can match at the start alone, which makes this a prefix test; the
      // excerpt may go on after the expected text.
      EXPECT_EQ(f.body_excerpt.rfind(c.excerpt_start, 0), 0u) << f.body_excerpt;
    }
    EXPECT_EQ(o.encrypt_failure.service_message, c.kind == Kind::kRefused ? "the service failed" : "");
    // Sends two more requests to the same server and expects identical log records, so asking for
    // a KmsFailure must not change what is logged.
    EXPECT_EQ(o.records, records_of_plain_calls(kms));
  }
}

// No usable answer arrives in these cases, so the kind must follow from the curl code, and the
// service code stays empty.
TEST(KmsFailure, TransportFailuresAreToldApartByTheCurlCode) {
  // Separate servers supply the certificates: the second case connects to one of them while
  // verifying against the CA file of another.
  KmsDevServer trusted, untrusted, closing({"--fault", "close"});
  KmsDevServer down;
  // The address is saved before stop(), so the first case aims at a port that was just in use and
  // on which nothing listens any more.
  const std::string down_host = down.host();
  down.stop();
  const struct {
    const char* name;
    std::string host;
    std::string ca_file;
    Kind kind;
    int curl_code;  // 0: any non-zero code
  } cases[] = {
      {"nothing listens", down_host, trusted.ca_file(), Kind::kUnreachable, 7},
      {"certificate of another CA", untrusted.host(), trusted.ca_file(), Kind::kTls, 60},
      {"connection closed mid-answer", closing.host(), closing.ca_file(), Kind::kTransport, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const KmsClient kms = client_for(c.host, c.ca_file);
    const Outcome o = run_both(kms);
    EXPECT_EQ(o.encrypted, 0);
    EXPECT_EQ(o.decrypted, 0);
    for (const KmsFailure& f : {o.encrypt_failure, o.decrypt_failure}) {
      EXPECT_EQ(f.kind, c.kind) << kms_failure_kind_name(f.kind);
      // Codes 7 (could not connect) and 60 (peer verification failed) are pinned. A connection cut
      // in the middle of an answer may surface as different curl codes, so that case has 0 here
      // and relies on the non-zero check that follows.
      if (c.curl_code != 0) { EXPECT_EQ(f.curl_code, c.curl_code); }
      EXPECT_NE(f.curl_code, 0);
      EXPECT_TRUE(f.service_code.empty());
    }
    // One record for each call. This has to be an assertion that ends the test, since the next
    // lines index both records.
    ASSERT_EQ(o.records.size(), 2u);
    // The number logged as the response code is the curl code, not the HTTP status: a refused
    // connection gives "KmsClient::encrypt response code: 7".
    EXPECT_EQ(o.records[0], "KmsClient::encrypt response code: " + std::to_string(o.encrypt_failure.curl_code));
    EXPECT_EQ(o.records[1], "KmsClient::decrypt response code: " + std::to_string(o.decrypt_failure.curl_code));
  }
}

TEST(KmsFailure, TheServiceRefusalCarriesItsCodeAndMessage) {
  KmsDevServer server;
  // The key id stays valid and the secret alone is wrong, so the server rejects the signature of
  // both requests before the blob given to decrypt can matter.
  const Outcome wrong_secret = run_both(client_for(server.host(), server.ca_file(), "not-the-secret"));
  for (const KmsFailure& f : {wrong_secret.encrypt_failure, wrong_secret.decrypt_failure}) {
    EXPECT_EQ(f.kind, Kind::kRefused);
    EXPECT_EQ(f.service_code, "InvalidSignatureException");
    EXPECT_FALSE(f.service_message.empty());
    EXPECT_GE(f.http_status, 400);
    EXPECT_LT(f.http_status, 500);
  }
  // A blob the server cannot unwrap is refused by the service itself.
  const Outcome bad_blob = run_both(client_for(server.host(), server.ca_file()));
  // With the right secret the same encrypt call succeeds, which ties the refusals above to the
  // secret. Decrypt is still refused, now because of its blob.
  EXPECT_EQ(bad_blob.encrypted, 1);
  EXPECT_EQ(bad_blob.encrypt_failure.kind, Kind::kNone);
  EXPECT_EQ(bad_blob.decrypt_failure.kind, Kind::kRefused);
  EXPECT_FALSE(bad_blob.decrypt_failure.service_code.empty());
}

TEST(KmsFailure, SuccessResetsTheFailureAndGivesTheSameBytes) {
  KmsDevServer server;
  const KmsClient kms = client_for(server.host(), server.ca_file());
  KmsFailure failure;
  // Stale values are planted first: with a freshly built KmsFailure, the checks below would pass
  // even if encrypt never touched it.
  failure.kind = Kind::kTls;
  failure.curl_code = 60;
  failure.body_excerpt = "stale";
  const Bytes key(32, 0x5C);
  std::string blob;
  // The blob made here feeds both decrypt calls, so the test stops if there is none.
  ASSERT_EQ(kms.encrypt(key, blob, failure), 1);
  EXPECT_EQ(failure.kind, Kind::kNone);
  EXPECT_EQ(failure.curl_code, 0);
  EXPECT_TRUE(failure.body_excerpt.empty());
  failure.kind = Kind::kRefused;
  // Starts with one byte to show that decrypt replaces the output: appending would give 33 bytes
  // instead of the 32 of the key.
  Bytes unwrapped = {1};
  ASSERT_EQ(kms.decrypt(blob, unwrapped, failure), 1);
  EXPECT_EQ(unwrapped, key);
  EXPECT_EQ(failure.kind, Kind::kNone);
  // The blob of one overload is good for the other.
  Bytes again;
  ASSERT_EQ(kms.decrypt(blob, again), 1);
  EXPECT_EQ(again, key);
}

TEST(KmsLimits, ARequestEndsAtItsDeadline) {
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  // This pins the default deadline that client_for's clients run with.
  EXPECT_EQ((KmsEndpoint{"h", "c"}.request_deadline), std::chrono::seconds(30));
  // A server that says nothing for a while, and one that keeps sending a
  // byte now and then, which no low-speed limit catches.
  for (const std::vector<std::string>& fault :
       {std::vector<std::string>{"--fault", "stall", "--stall-seconds", "1"}, {"--fault", "drip"}}) {
    // Element 1 is the name of the fault, "stall" or "drip".
    SCOPED_TRACE(fault[1]);
    KmsDevServer slow(fault);
    const KmsClient kms("region-1", kAccessKeyId, kSecretAccessKey, kKeyring, kKeyName,
                        KmsEndpoint{slow.host(), slow.ca_file(), std::chrono::milliseconds(200)});
    LogCapture log;
    std::string blob = "untouched";
    KmsFailure failure;
    // A steady clock, so that a change of the system time cannot distort the measurement.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(kms.encrypt(Bytes(32, 1), blob), 0);
    EXPECT_EQ(kms.encrypt(Bytes(32, 1), blob, failure), 0);
    // Two calls with a 200 ms deadline need about 0.4 s. Without the deadline, two stalls of one
    // second each would already reach the 2 s bound.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(blob, "untouched");
    EXPECT_EQ(failure.kind, Kind::kTimeout);
    // Both overloads log the same text, with curl's code 28 for a timeout.
    EXPECT_EQ(messages(log), std::vector<std::string>(2, "KmsClient::encrypt response code: 28"));
  }
}

TEST(KmsLimits, AnAnswerPastTheCapEndsTheTransfer) {
  // A well-formed answer that only an unbounded reader would reach: the
  // members follow 16 MiB of padding, sent without a length.
  KmsDevServer huge({"--fault", "huge", "--huge-mib", "16"});
  const Outcome o = run_both(client_for(huge.host(), huge.ca_file()));
  EXPECT_EQ(o.encrypted, 0);
  EXPECT_EQ(o.decrypted, 0);
  for (const KmsFailure& f : {o.encrypt_failure, o.decrypt_failure}) {
    EXPECT_EQ(f.kind, Kind::kTooLarge) << kms_failure_kind_name(f.kind);
    // The status line arrived before the transfer was cut off, so the status is reported although
    // the body was given up.
    EXPECT_EQ(f.http_status, 200);
  }
  // 63 is curl's code for a file size limit exceeded.
  EXPECT_EQ(o.records, (std::vector<std::string>{"KmsClient::encrypt response code: 63",
                                                 "KmsClient::decrypt response code: 63"}));
}

}  // namespace

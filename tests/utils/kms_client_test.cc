/*
 * Runs KmsClient against real development servers and checks its three ways of answering: 1 with
 * the output filled, 0 with one warning logged, or a JSON exception when the answer cannot be
 * understood. Each server is a separate process, so LogCapture sees the client's records and none
 * of the server's, while received() shows the traffic from the other side. Output arguments are
 * filled with a marker before failing calls, to prove that those leave them alone.
 */
#include "quorvantix/kms_client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "tests/support/kms_dev_server.h"
#include "tests/support/log_capture.h"

namespace {

using Bytes = std::vector<unsigned char>;
using namespace quorvantix::testing;

// The defaults match what the server was started with, so a test overrides just the one value it
// wants to be wrong or unusual.
KmsClient client_for(const KmsDevServer& server, const std::string& secret = kSecretAccessKey,
                     const std::string& keyring = kKeyring, const std::string& key_name = kKeyName) {
  return KmsClient("region-1", kAccessKeyId, secret, keyring, key_name,
                   KmsEndpoint{server.host(), server.ca_file()});
}

// The query parameters of every request line the server received.
std::vector<std::string> request_queries(const std::string& received) {
  std::vector<std::string> queries;
  // Captures what stands between the question mark and the end of the line, with or without a
  // slash before it: "POST /?Action=Decrypt" gives "Action=Decrypt".
  const std::regex line(R"(POST /?\?(\S*)\n)");
  // The iterator refers to both the text and the regex, so line must be a named object that
  // outlives the loop.
  for (auto it = std::sregex_iterator(received.begin(), received.end(), line); it != std::sregex_iterator(); ++it) {
    queries.push_back((*it)[1]);
  }
  return queries;
}

TEST(KmsClient, WrapsAndUnwrapsThroughTheDevelopmentServer) {
  KmsDevServer server;
  ASSERT_TRUE(server.running());
  const KmsClient kms = client_for(server);
  // The lengths 32, 3 and 0 show that the client sets no key size of its own; even an empty key
  // wraps to a blob with content.
  for (const Bytes& key : {Bytes(32, 0xA5), Bytes{1, 2, 3}, Bytes{}}) {
    std::string blob;
    ASSERT_EQ(kms.encrypt(key, blob), 1);
    EXPECT_FALSE(blob.empty());
    // Starts with two stray bytes, so an unwrap that appended, or skipped an empty key, would not
    // compare equal.
    Bytes unwrapped = {9, 9};
    ASSERT_EQ(kms.decrypt(blob, unwrapped), 1);
    EXPECT_EQ(unwrapped, key);
  }
}

TEST(KmsClient, SendsFourParametersWithEncryptAndTwoWithDecrypt) {
  KmsDevServer server;
  const KmsClient kms = client_for(server);
  std::string blob;
  Bytes key;
  ASSERT_EQ(kms.encrypt(Bytes(16, 7), blob), 1);
  ASSERT_EQ(kms.decrypt(blob, key), 1);
  const auto queries = request_queries(server.received());
  ASSERT_EQ(queries.size(), 2u);
  // Parameters are sent sorted by name. Decrypt names neither key nor keyring, and the exact
  // comparison would catch any extra parameter.
  EXPECT_EQ(queries[0], "Action=Encrypt&KeyName=test-key&KeyringName=test-ring&Version=2021-02-18");
  EXPECT_EQ(queries[1], "Action=Decrypt&Version=2021-02-18");
}

TEST(KmsClient, NamesThatNeedEncodingRoundTrip) {
  const std::vector<std::pair<std::string, std::string>> names = {
      {"ring with space", "key&with=amp"}, {"ring/slash", "k\xC3\xA9y #1"}};
  // These names hold characters that mean something in a URL, such as "&", "=", "/" and "#",
  // besides spaces and a two-byte UTF-8 letter.
  KmsDevServer server({}, names);
  for (const auto& [ring, name] : names) {
    const KmsClient kms = client_for(server, kSecretAccessKey, ring, name);
    std::string blob;
    Bytes key;
    ASSERT_EQ(kms.encrypt(Bytes(32, 1), blob), 1) << ring << " / " << name;
    ASSERT_EQ(kms.decrypt(blob, key), 1);
    EXPECT_EQ(key, Bytes(32, 1));
  }
  // A name the server does not hold is refused, not mistaken for another.
  const KmsClient unknown = client_for(server, kSecretAccessKey, "ring with space", "key");
  // "key" is what would remain of "key&with=amp" if the ampersand ended the value, so success here
  // would mean that names get cut.
  std::string blob = "untouched";
  EXPECT_EQ(unknown.encrypt(Bytes(16, 1), blob), 0);
  EXPECT_EQ(blob, "untouched");
}

TEST(KmsClient, AWrongSecretIsRejectedAndLogged) {
  KmsDevServer server;
  LogCapture log;
  const KmsClient kms = client_for(server, "not-the-secret");
  std::string blob = "untouched";
  EXPECT_EQ(kms.encrypt(Bytes(32, 1), blob), 0);
  EXPECT_EQ(blob, "untouched");
  const auto records = log.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].severity, google::GLOG_WARNING);
  EXPECT_EQ(records[0].file, "kms_client.cc");
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(records[0].message.rfind("KmsClient::encrypt response body: {", 0), 0u) << records[0].message;
  EXPECT_NE(records[0].message.find("InvalidSignatureException"), std::string::npos);
}

TEST(KmsClient, ATamperedBlobIsRefused) {
  KmsDevServer server;
  const KmsClient kms = client_for(server);
  std::string blob;
  ASSERT_EQ(kms.encrypt(Bytes(32, 1), blob), 1);
  // Swaps the middle character for another letter, "A" for "B" and anything else for "A". The blob
  // surely changes, yet keeps its length and stays within the base64 alphabet, so the refusal is
  // not about its form.
  blob[blob.size() / 2] = blob[blob.size() / 2] == 'A' ? 'B' : 'A';
  Bytes key = {42};
  EXPECT_EQ(kms.decrypt(blob, key), 0);
  EXPECT_EQ(key, Bytes{42});
}

// What each wrong answer makes of both calls.
TEST(KmsClient, FaultyAnswersFollowTheFailureTable) {
  // Text that is not JSON throws a parse error, and valid JSON of the wrong type a type error. A
  // service error returns 0 and logs the body; a broken connection returns 0 and logs the
  // transport code.
  enum class Outcome { kParseError, kTypeError, kZeroWithBody, kZeroWithCode };
  const struct {
    const char* fault;
    Outcome outcome;
  } cases[] = {
      {"html", Outcome::kParseError},
      {"invalid-json", Outcome::kParseError},
      {"number", Outcome::kTypeError},
      {"error-500", Outcome::kZeroWithBody},
      {"close", Outcome::kZeroWithCode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    KmsDevServer server({"--fault", c.fault});
    const KmsClient kms = client_for(server);
    for (const std::string call : {"encrypt", "decrypt"}) {
      SCOPED_TRACE(call);
      // Created anew for every call, so the count of one record below belongs to this call alone.
      LogCapture log;
      std::string blob = "untouched";
      Bytes key = {42};
      // Deferred in a lambda so that the switch can run the same call either inside EXPECT_THROW
      // or for its return value. The text "blob" need not be a real ciphertext, as the answer is
      // faulty anyway.
      auto run = [&] { return call == "encrypt" ? kms.encrypt(Bytes(16, 1), blob) : kms.decrypt("blob", key); };
      switch (c.outcome) {
        case Outcome::kParseError:
          EXPECT_THROW(run(), nlohmann::json::parse_error);
          break;
        case Outcome::kTypeError:
          EXPECT_THROW(run(), nlohmann::json::type_error);
          break;
        case Outcome::kZeroWithBody:
        case Outcome::kZeroWithCode: {
          EXPECT_EQ(run(), 0);
          const auto records = log.records();
          ASSERT_EQ(records.size(), 1u);
          const std::string prefix = "KmsClient::" + call +
                                     (c.outcome == Outcome::kZeroWithBody ? " response body: {" : " response code: ");
          EXPECT_EQ(records[0].message.rfind(prefix, 0), 0u) << records[0].message;
          if (c.outcome == Outcome::kZeroWithCode) {
            // The rest of the message must be a plain positive number: "52" passes, "0" and "52
            // failed" do not.
            EXPECT_TRUE(std::regex_match(records[0].message.substr(prefix.size()), std::regex("[1-9][0-9]*")));
          }
          break;
        }
      }
      // Checked after the switch, so it covers the calls that threw as well as those that returned
      // 0.
      EXPECT_EQ(blob, "untouched");
      EXPECT_EQ(key, Bytes{42});
    }
  }
}

TEST(KmsClient, UnreachableOrUntrustedServersGiveAResponseCode) {
  // The trusted server is never contacted; it only lends its CA file.
  KmsDevServer trusted, untrusted;
  KmsDevServer down;
  const std::string down_host = down.host();
  down.stop();
  LogCapture log;
  std::string blob;
  const KmsClient to_down("r", kAccessKeyId, kSecretAccessKey, kKeyring, kKeyName,
                          KmsEndpoint{down_host, trusted.ca_file()});
  EXPECT_EQ(to_down.encrypt(Bytes(16, 1), blob), 0);
  // The untrusted server's certificate is not signed by the CA we trust.
  const KmsClient to_untrusted("r", kAccessKeyId, kSecretAccessKey, kKeyring, kKeyName,
                               KmsEndpoint{untrusted.host(), trusted.ca_file()});
  EXPECT_EQ(to_untrusted.encrypt(Bytes(16, 1), blob), 0);
  // Records follow the order of the calls: first the stopped server, whose exact code is left
  // open, then the failed certificate check, which must give 60.
  const auto records = log.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message.rfind("KmsClient::encrypt response code: ", 0), 0u);
  EXPECT_EQ(records[1].message, "KmsClient::encrypt response code: 60");
}

TEST(KmsClient, TheSecretIsNeitherSentNorLogged) {
  KmsDevServer server, faulty({"--fault", "error-500"});
  LogCapture log;
  std::string blob;
  Bytes key;
  ASSERT_EQ(client_for(server).encrypt(Bytes(32, 3), blob), 1);
  ASSERT_EQ(client_for(server).decrypt(blob, key), 1);
  // This call and the next fail on purpose: failures are what the client logs, so they give the
  // search of the log something to look through.
  EXPECT_EQ(client_for(faulty).encrypt(Bytes(32, 3), blob), 0);
  EXPECT_EQ(client_for(server, "wrong").decrypt(blob, key), 0);
  const std::string received = server.received() + faulty.received();
  // Finding the key ID first proves that there was traffic; without it, the search for the secret
  // would also pass on an empty record.
  EXPECT_NE(received.find(kAccessKeyId), std::string::npos) << "nothing was received";
  EXPECT_EQ(received.find(kSecretAccessKey), std::string::npos);
  EXPECT_FALSE(log.all_text().empty());
  EXPECT_EQ(log.all_text().find(kSecretAccessKey), std::string::npos);
}

TEST(KmsClient, TheBuiltInEndpointIsNeutral) {
  // No endpoint is given and no server is started; the test reads the defaults straight from the
  // client's fields.
  const KmsClient kms("r", "id", "secret", "ring", "key");
  EXPECT_EQ(kms.host, "kms.internal");
  EXPECT_EQ(kms.service, "kms");
  EXPECT_TRUE(kms.ca_file.empty());
}

}  // namespace

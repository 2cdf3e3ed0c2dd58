/*
 * Checks how a signed request is put together and what comes back from sending it. The first two
 * tests look at URLs and headers without a network; the live ones start development servers and
 * pass requests to post_request_impl over TLS. The response's code carries the transport result
 * alone, so a refusal by the service shows in the body with code 0. Where it matters, the server's
 * own record of what it received proves what was or was not sent.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "quorvantix/kms_client.h"
#include "tests/support/kms_dev_server.h"

namespace {

using quorvantix::StringMap;
using quorvantix::testing::KmsDevServer;

TEST(HttpTransport, UrlCarriesTheQueryEncodedAsItIsSigned) {
  // The query comes out ordered by name, whatever order it was given in: b=2, a=1 becomes a=1&b=2.
  // A path of "/" alone adds nothing to the URL, while "/v1" is kept.
  const struct {
    std::string port, path;
    StringMap query;
    std::string url;
  } cases[] = {
      {"", "", {}, "https://kms.internal"},
      {"", "/", {}, "https://kms.internal"},
      {"8443", "/v1", {}, "https://kms.internal:8443/v1"},
      {"", "", {{"b", "2"}, {"a", "1"}}, "https://kms.internal?a=1&b=2"},
      // A name with "&", "=", "#", "/", a space or non-ASCII bytes cannot add
      // or change a parameter.
      {"", "", {{"KeyName", "a&b=c#d/e f\xC3\xA9"}}, "https://kms.internal?KeyName=a%26b%3Dc%23d%2Fe%20f%C3%A9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(url_to_string("https", "kms.internal", c.port, c.path, c.query), c.url);
  }
}

TEST(HttpTransport, BuildRequestAddsTheSignatureHeaders) {
  // The two date headers differ only in case, and the map holds them as separate entries: the
  // caller's X-Date is replaced by the signing time, and x-date passes through unchanged.
  const auto request = build_request("r", "kms", "AKID", "secret", "https", "POST", "h", "",
                                     {{"Action", "Decrypt"}},
                                     {{"X-Date", "caller"}, {"x-date", "kept"}, {"content-type", "application/json"}},
                                     "{}");
  EXPECT_EQ(request->url, "https://h?Action=Decrypt");
  EXPECT_EQ(request->body, "{}");
  EXPECT_NE(request->headers.at("X-Date"), "caller");
  EXPECT_EQ(request->headers.at("x-date"), "kept");
  EXPECT_EQ(request->headers.count("Authorization"), 1u);
  EXPECT_EQ(request->headers.at("content-type"), "application/json");
}

class HttpTransportLive : public ::testing::Test {
 protected:
  // The 60-second default keeps a slow machine from failing a test; the stall case passes 1 to end
  // its wait early.
  static HttpConfig config(const std::string& ca_file, int low_speed_time = 60) {
    return HttpConfig{/*connect_timeout=*/5, low_speed_time, /*keepalive_idle=*/30, ca_file};
  }
};

TEST_F(HttpTransportLive, ParsesResponseHeadersAndSendsOnlyNonEmptyHeaders) {
  KmsDevServer server;
  ASSERT_TRUE(server.running());
  // The server does not know this access key, so it answers with an error. That is still a
  // completed exchange, hence code 0 below.
  auto request = build_request("r", "kms", "AKIDNOPE", "x", "https", "POST", server.host(), "",
                               {{"Action", "Encrypt"}}, {{"X-Empty", ""}, {"X-Full", "yes"}}, "{}");
  const auto response = post_request_impl(config(server.ca_file()), request);
  EXPECT_EQ(response->code, 0);
  EXPECT_EQ(response->headers.at("Content-Type"), "application/json");
  EXPECT_NE(response->body.find("UnrecognizedClientException"), std::string::npos) << response->body;
  const std::string received = server.received();
  EXPECT_NE(received.find("X-Full: yes"), std::string::npos);
  EXPECT_EQ(received.find("X-Empty"), std::string::npos);
  EXPECT_EQ(received.find("100-continue"), std::string::npos);
  EXPECT_NE(received.find("User-Agent: quorvantix/0.2(linux/x86_64)"), std::string::npos);
}

TEST_F(HttpTransportLive, TransportFailuresShowOnlyAsANonZeroCode) {
  // The stall of 4 seconds must outlast the low-speed limit of 1 second used below, or the server
  // would answer before the client gives up.
  KmsDevServer stalling({"--fault", "stall", "--stall-seconds", "4"});
  KmsDevServer closing({"--fault", "close"});
  KmsDevServer other_ca;  // trusted CA of another server
  KmsDevServer down;
  // Stopping the server leaves a port with no listener, so a connection to this address is
  // refused.
  const std::string down_host = down.host();
  down.stop();

  const auto post = [](const std::string& host, const HttpConfig& config) {
    return post_request_impl(config, build_request("r", "kms", "AKID", "s", "https", "POST", host, "",
                                                   {{"Action", "Decrypt"}}, {}, "{}"));
  };
  const auto refused = post(down_host, config(other_ca.ca_file()));
  EXPECT_NE(refused->code, 0);
  EXPECT_TRUE(refused->body.empty());

  // With its own CA file this server gets as far as closing the connection, and any non-zero code
  // will do. With another server's CA the certificate check must end the exchange first, with
  // exactly 60.
  EXPECT_NE(post(closing.host(), config(closing.ca_file()))->code, 0);
  // The server's certificate is not signed by the CA in ca_file.
  EXPECT_EQ(post(closing.host(), config(other_ca.ca_file()))->code, 60 /*CURLE_PEER_FAILED_VERIFICATION*/);
  // Below one byte a second for low_speed_time seconds.
  EXPECT_EQ(post(stalling.host(), config(stalling.ca_file(), /*low_speed_time=*/1))->code,
            28 /*CURLE_OPERATION_TIMEDOUT*/);
}

// An option libcurl refuses ends the exchange before any connection: here a
// CA file path longer than libcurl takes, which must not leave the transfer
// trusting the system's CAs instead.
TEST_F(HttpTransportLive, AnOptionLibcurlRefusesEndsTheExchangeWithItsCode) {
  KmsDevServer server;
  ASSERT_TRUE(server.running());
  // libcurl takes string options of up to 8,000,000 bytes, so 9,000,000 is refused when the option
  // is set.
  const std::string too_long(9'000'000, 'a');
  const auto response = post_request_impl(
      config(too_long), build_request("r", "kms", "AKID", "s", "https", "POST", server.host(), "",
                                      {{"Action", "Decrypt"}}, {}, "{}"));
  EXPECT_EQ(response->code, 43 /*CURLE_BAD_FUNCTION_ARGUMENT*/);
  // An empty record shows that no request reached the server.
  EXPECT_EQ(server.received(), "");
}

// A request signed correctly but 20 minutes ago is refused, and the server
// stops cleanly on SIGTERM.
TEST_F(HttpTransportLive, TheServerRefusesAStaleXDate) {
  KmsDevServer server;
  // 20 * 60 puts the signing time 1200 seconds in the past. The same value feeds both the header
  // and the signature, so age is the only thing wrong with the request.
  long stale = static_cast<long>(std::time(nullptr)) - 20 * 60;
  const std::string x_date = trans_time_to_format(stale, iso8601Layout);
  const std::string body = "{}";
  const quorvantix::StringPairs signed_headers = {{"content-type", "application/json"}, {"x-date", x_date}};
  const quorvantix::StringPairs query = {{"Action", "Decrypt"}, {"Version", "2021-02-18"}};
  // Signed by hand, because build_request would replace X-Date with its own time. The body hash,
  // the query and the two headers must match what is sent below, or the server would report a bad
  // signature instead of an expired request.
  const std::string signature = do_sign("POST", "", sha256(body), signed_headers, query, stale, "r", "kms",
                                        quorvantix::testing::kAccessKeyId,
                                        quorvantix::testing::kSecretAccessKey);
  auto request = std::make_shared<HttpRequest>();
  request->url = url_to_string("https", server.host(), "", "", {{"Action", "Decrypt"}, {"Version", "2021-02-18"}});
  request->body = body;
  request->headers = {{"content-type", "application/json"},
                      {"X-Date", x_date},
                      {"Authorization", std::string("HMAC-SHA256 Credential=") +
                                            quorvantix::testing::kAccessKeyId + "/" + x_date.substr(0, 8) +
                                            "/r/kms/request, SignedHeaders=content-type;x-date, Signature=" +
                                            signature}};
  const auto response = post_request_impl(config(server.ca_file()), request);
  EXPECT_EQ(response->code, 0);
  EXPECT_NE(response->body.find("RequestExpired"), std::string::npos) << response->body;
  EXPECT_EQ(response->body.find("Result"), std::string::npos);
  EXPECT_EQ(server.stop(), 0);
}

}  // namespace

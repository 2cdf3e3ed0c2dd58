// Verification of a request's HMAC-SHA256 signature from what arrived on the
// wire, as a KMS does it: the canonical request is rebuilt here from the raw
// method, path, query, headers and body, independently of the client's code.
#ifndef QUORVANTIX_TOOLS_KMS_DEV_SERVER_WIRE_SIGNATURE_H_
#define QUORVANTIX_TOOLS_KMS_DEV_SERVER_WIRE_SIGNATURE_H_

#include <ctime>
#include <functional>
#include <map>
#include <string>

namespace kms_dev {

struct WireRequest {
  std::string method;
  std::string target;  // raw path and query, as on the request line
  std::function<std::string(const std::string&)> header;  // case-insensitive; "" if absent
  std::string body;
};

// The outcome of a check: empty code on success, else an error code and text
// for the error document.
struct Verdict {
  std::string code;
  std::string message;
  int status = 200;
  bool ok() const { return code.empty(); }
};

// verify_signature checks the Authorization header of |request| against the
// secrets of |credentials| (access key id to secret) and the clock |now|;
// an X-Date more than |max_skew| seconds away is refused.
Verdict verify_signature(const WireRequest& request,
                         const std::map<std::string, std::string>& credentials, std::time_t now,
                         long max_skew = 15 * 60);

// percent_decode undoes %XX escapes ("+" stays "+").
std::string percent_decode(const std::string& text);
// percent_encode encodes every byte outside A-Z a-z 0-9 - _ . ~, and "/"
// unless |keep_slash|.
std::string percent_encode(const std::string& text, bool keep_slash);
// query_parameters decodes the raw query of |target| into name/value pairs.
std::multimap<std::string, std::string> query_parameters(const std::string& target);

}  // namespace kms_dev

#endif  // QUORVANTIX_TOOLS_KMS_DEV_SERVER_WIRE_SIGNATURE_H_

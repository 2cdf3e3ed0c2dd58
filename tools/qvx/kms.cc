#include "tools/qvx/kms.h"

#include <glog/logging.h>
#include <openssl/crypto.h>

#include <vector>

namespace qvx {
void quiet_library_logs() {
  if (!google::IsGoogleLoggingInitialized()) google::InitGoogleLogging("qvx");
  FLAGS_logtostderr = false;
  FLAGS_logtostdout = false;
  FLAGS_alsologtostderr = false;
  FLAGS_stderrthreshold = google::GLOG_FATAL;
  for (const int severity : {google::GLOG_INFO, google::GLOG_WARNING, google::GLOG_ERROR}) {
    google::SetLogDestination(severity, "");  // no log files
  }
}

namespace {

std::string curl_note(const KmsFailure& f) {
  return f.curl_code != 0 ? " (curl error " + std::to_string(f.curl_code) + ")" : "";
}

}  // namespace

Error kms_error(const KmsFailure& f, const std::string& host) {
  using Kind = KmsFailure::Kind;
  switch (f.kind) {
    case Kind::kUnreachable:
      return Error(Exit::kKmsUnreachable, "cannot reach the KMS at " + host + curl_note(f));
    case Kind::kTls:
      return Error(Exit::kKmsUnreachable, "TLS failure talking to the KMS at " + host + curl_note(f));
    case Kind::kTimeout:
      return Error(Exit::kKmsUnreachable, "the KMS at " + host + " did not answer in time" + curl_note(f));
    case Kind::kTransport:
      return Error(Exit::kKmsUnreachable, "the connection to the KMS at " + host + " broke off" + curl_note(f));
    case Kind::kTooLarge:
      return Error(Exit::kKmsRejected, "the KMS at " + host + " sent an answer longer than any KMS answer");
    case Kind::kBadAnswer:
      return Error(Exit::kKmsRejected, "the KMS at " + host + " sent an answer that is not a KMS document");
    case Kind::kRefused: {
      const std::string reason = f.service_code.empty()
                                     ? "HTTP status " + std::to_string(f.http_status)
                                     : f.service_code + ": " + f.service_message;
      return Error(Exit::kKmsRejected, "the KMS at " + host + " refused the request (" + reason + ")");
    }
    case Kind::kNone:
      break;
  }
  // The second request went through where the first had failed.
  return Error(Exit::kKmsUnreachable, "the KMS at " + host + " failed a request and then answered: try again");
}

Kms::Kms(const KmsSettings& s) : host_(s.host) {
  quiet_library_logs();
  client_ = std::make_unique<KmsClient>(s.region, s.access_key_id, s.secret_access_key, s.keyring, s.key_name,
                                        KmsEndpoint{s.host, s.ca_file});
}

void Kms::explain_wrap_failure() const {
  KmsFailure failure;
  std::string blob;
  // Any 32 bytes serve to ask why wrapping fails; these are no one's key.
  client_->encrypt(std::vector<unsigned char>(32, 0), blob, failure);
  throw kms_error(failure, host_);
}

void Kms::explain_unwrap_failure(const std::string& meta_data_key) const {
  KmsFailure failure;
  std::vector<unsigned char> key;
  client_->decrypt(meta_data_key, key, failure);
  OPENSSL_cleanse(key.data(), key.size());
  throw kms_error(failure, host_);
}

}  // namespace qvx

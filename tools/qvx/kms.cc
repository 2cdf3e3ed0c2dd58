/*
 * Builds the KMS client with the library's logging silenced, and turns a KmsFailure into the Error
 * that qvx reports. kms_error does the translation; Kms adds the host it was built with and throws
 * the result. The exit code separates a KMS that gave no usable connection from one that was
 * reached but whose answer could not be used.
 */
#include "tools/qvx/kms.h"

#include <glog/logging.h>
#include <openssl/crypto.h>

#include <vector>

namespace qvx {
void quiet_library_logs() {
  // glog aborts when it is initialized twice, so a process that has already done so is left as it
  // is.
  if (!google::IsGoogleLoggingInitialized()) google::InitGoogleLogging("qvx");
  FLAGS_logtostderr = false;
  FLAGS_logtostdout = false;
  FLAGS_alsologtostderr = false;
  // Records below FATAL stay off stderr; a FATAL one is still printed there before glog ends the
  // process.
  FLAGS_stderrthreshold = google::GLOG_FATAL;
  for (const int severity : {google::GLOG_INFO, google::GLOG_WARNING, google::GLOG_ERROR}) {
    google::SetLogDestination(severity, "");  // no log files
  }
}

namespace {

// A curl code of 0 means no curl error, so the note is then empty and the message ends without it.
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
      // Without a service code the HTTP status is the only reason to give: a status of 503 reads
      // "(HTTP status 503)".
      const std::string reason = f.service_code.empty()
                                     ? "HTTP status " + std::to_string(f.http_status)
                                     : f.service_code + ": " + f.service_message;
      return Error(Exit::kKmsRejected, "the KMS at " + host + " refused the request (" + reason + ")");
    }
    case Kind::kNone:
      break;
  }
  // A failure that names no reason; the header classes always give one.
  return Error(Exit::kFailure, "the request to the KMS at " + host + " failed");
}

// Logging is silenced before the client is built, so that its constructor already runs under these
// settings.
Kms::Kms(const KmsSettings& s) : host_(s.host) {
  quiet_library_logs();
  client_ = std::make_unique<KmsClient>(s.region, s.access_key_id, s.secret_access_key, s.keyring, s.key_name,
                                        KmsEndpoint{s.host, s.ca_file});
}

void Kms::failed(const KmsFailure& failure) const { throw kms_error(failure, host_); }

// Makes a kBadAnswer failure by hand, so this case gets the same wording and exit code as one that
// arrives as a KmsFailure.
void Kms::sent_no_document() const {
  KmsFailure failure;
  failure.kind = KmsFailure::Kind::kBadAnswer;
  failed(failure);
}

}  // namespace qvx

#include "tools/qvx/kms.h"

#include <nlohmann/json.hpp>

#include "tools/qvx/errors.h"

namespace qvx {

KmsRecorder::KmsRecorder() {
  if (!google::IsGoogleLoggingInitialized()) google::InitGoogleLogging("qvx");
  FLAGS_logtostderr = false;
  FLAGS_logtostdout = false;
  FLAGS_alsologtostderr = false;
  FLAGS_stderrthreshold = google::GLOG_FATAL;
  for (const int severity : {google::GLOG_INFO, google::GLOG_WARNING, google::GLOG_ERROR}) {
    google::SetLogDestination(severity, "");  // no log files
  }
  google::AddLogSink(this);
}

KmsRecorder::~KmsRecorder() { google::RemoveLogSink(this); }

void KmsRecorder::send(google::LogSeverity, const char*, const char*, int, const struct ::tm*,
                       const char* message, size_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  last_.assign(message, length);
}

std::string KmsRecorder::last() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_;
}

Kms::Kms(const KmsSettings& s) : recorder_(std::make_unique<KmsRecorder>()), host_(s.host) {
  client_ = std::make_unique<KmsClient>(s.region, s.access_key_id, s.secret_access_key, s.keyring, s.key_name,
                                        KmsEndpoint{s.host, s.ca_file});
}

void Kms::failure(const std::string& header_message) const {
  const std::string record = recorder_->last();
  const std::string code_mark = "response code: ";
  const std::string body_mark = "response body: ";
  if (record.find(code_mark) != std::string::npos) {
    const int code = std::atoi(record.substr(record.find(code_mark) + code_mark.size()).c_str());
    const bool tls = code == 35 || code == 58 || code == 59 || code == 60 || code == 77 || code == 83 || code == 90 ||
                     code == 91;
    throw Error(Exit::kKmsUnreachable, (tls ? "TLS failure talking to the KMS at " : "cannot reach the KMS at ") +
                                           host_ + " (curl error " + std::to_string(code) + ")");
  }
  if (record.find(body_mark) != std::string::npos) {
    std::string reason = "no reason given";
    try {
      const auto document = nlohmann::json::parse(record.substr(record.find(body_mark) + body_mark.size()));
      reason = document.at("Error").at("Code").get<std::string>() + ": " +
               document.at("Error").value("Message", std::string());
    } catch (const std::exception&) {
    }
    throw Error(Exit::kKmsRejected, "the KMS at " + host_ + " refused the request (" + reason + ")");
  }
  throw Error(Exit::kFailure, header_message);
}

}  // namespace qvx

// The KMS as qvx meets it: a client built from the settings, and the reading
// of the client's log records, which tell an unreachable KMS from one that
// refused the request.
#ifndef QUORVANTIX_TOOLS_QVX_KMS_H_
#define QUORVANTIX_TOOLS_QVX_KMS_H_

#include <glog/logging.h>

#include <memory>
#include <mutex>
#include <string>

#include "quorvantix/kms_client.h"
#include "tools/qvx/settings.h"

namespace qvx {

// KmsRecorder keeps the last warning of the library, and keeps glog from
// writing anything itself: qvx reports failures in its own words.
class KmsRecorder : public google::LogSink {
 public:
  KmsRecorder();
  ~KmsRecorder() override;
  void send(google::LogSeverity, const char*, const char*, int, const struct ::tm*, const char* message,
            size_t length) override;
  std::string last() const;

 private:
  mutable std::mutex mutex_;
  std::string last_;
};

class Kms {
 public:
  explicit Kms(const KmsSettings& settings);
  const KmsClient& client() const { return *client_; }
  // failure throws the qvx::Error that explains why a header's KMS call
  // failed, given the header's own message.
  [[noreturn]] void failure(const std::string& header_message) const;

 private:
  std::unique_ptr<KmsRecorder> recorder_;
  std::unique_ptr<KmsClient> client_;
  std::string host_;
};

}  // namespace qvx

#endif  // QUORVANTIX_TOOLS_QVX_KMS_H_

// The KMS as qvx meets it: a client built from the settings, and the reading
// of a KmsFailure, which tells an unreachable KMS from one that refused the
// request.
#ifndef QUORVANTIX_TOOLS_QVX_KMS_H_
#define QUORVANTIX_TOOLS_QVX_KMS_H_

#include <memory>
#include <string>

#include "quorvantix/kms_client.h"
#include "tools/qvx/errors.h"
#include "tools/qvx/settings.h"

namespace qvx {

class Kms {
 public:
  // Keeps the library's log records off the terminal: qvx reports failures
  // in its own words.
  explicit Kms(const KmsSettings& settings);
  const KmsClient& client() const { return *client_; }

  // failed throws the Error that explains |failure|, the KmsFailure that a
  // header's HeaderError carries for the one request it made.
  [[noreturn]] void failed(const KmsFailure& failure) const;
  // sent_no_document throws the Error for an answer that the JSON library
  // refused, which the header classes let through with the library's type.
  [[noreturn]] void sent_no_document() const;

 private:
  std::unique_ptr<KmsClient> client_;
  std::string host_;
};

// quiet_library_logs keeps the library's log records (a failed tag, a KMS
// answer) off the terminal and out of files: qvx reports failures in its own
// words. Kms does it too.
void quiet_library_logs();

// kms_error is the Error for |failure| of a call to the KMS at |host|.
Error kms_error(const KmsFailure& failure, const std::string& host);

}  // namespace qvx

#endif  // QUORVANTIX_TOOLS_QVX_KMS_H_

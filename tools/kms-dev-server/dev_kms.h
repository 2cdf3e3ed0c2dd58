// DevKms answers the KMS requests of the development server: it checks each
// request's signature as it arrived, wraps and unwraps data keys, and gives
// the wrong answers of --fault on purpose.
#ifndef QUORVANTIX_TOOLS_KMS_DEV_SERVER_DEV_KMS_H_
#define QUORVANTIX_TOOLS_KMS_DEV_SERVER_DEV_KMS_H_

#include <httplib.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "tools/kms-dev-server/key_store.h"
#include "tools/kms-dev-server/options.h"

namespace kms_dev {

class DevKms {
 public:
  DevKms(Options options, KeyStore keys, std::map<std::string, std::string> credentials)
      : options_(std::move(options)), keys_(std::move(keys)), credentials_(std::move(credentials)) {}

  // handle answers one request; the server calls it on several threads.
  void handle(const httplib::Request& req, httplib::Response& res);

 private:
  void encrypt(std::map<std::string, std::string>& query, const nlohmann::json& body, httplib::Response& res);
  void decrypt(const nlohmann::json& body, httplib::Response& res);
  // answer_fault gives the --fault answer and tells whether there is one.
  bool answer_fault(httplib::Response& res);
  // answer_huge streams {"Pad":"AAA...","Result":{...}} with the padding
  // first, so that only a client that reads all of it sees the members.
  void answer_huge(httplib::Response& res);
  // answer_drip sends a good answer one byte every 100 ms, fast enough for
  // any low-speed limit and slow enough to take 15 s.
  void answer_drip(httplib::Response& res);
  void log_request(const httplib::Request& req);

  Options options_;
  KeyStore keys_;
  std::map<std::string, std::string> credentials_;
  std::mutex log_mutex_;
};

}  // namespace kms_dev

#endif  // QUORVANTIX_TOOLS_KMS_DEV_SERVER_DEV_KMS_H_

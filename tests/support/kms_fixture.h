// A test suite fixture with one development KMS for the whole suite and a
// client for it.
#ifndef QUORVANTIX_TESTS_SUPPORT_KMS_FIXTURE_H_
#define QUORVANTIX_TESTS_SUPPORT_KMS_FIXTURE_H_

#include <gtest/gtest.h>

#include <memory>

#include "quorvantix/kms_client.h"
#include "tests/support/kms_dev_server.h"

namespace quorvantix::testing {

class KmsSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new KmsDevServer();
    kms_ = new KmsClient("region-1", kAccessKeyId, kSecretAccessKey, kKeyring, kKeyName,
                         KmsEndpoint{server_->host(), server_->ca_file()});
  }
  static void TearDownTestSuite() {
    delete kms_;
    delete server_;
    kms_ = nullptr;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server_->running()); }

  static const KmsClient& kms() { return *kms_; }

  // wrapped has the KMS wrap |key|, for documents written by hand.
  static std::string wrapped(const std::vector<unsigned char>& key) {
    std::string blob;
    EXPECT_EQ(kms_->encrypt(key, blob), 1);
    return blob;
  }

 private:
  static inline KmsDevServer* server_ = nullptr;
  static inline KmsClient* kms_ = nullptr;
};

}  // namespace quorvantix::testing

#endif  // QUORVANTIX_TESTS_SUPPORT_KMS_FIXTURE_H_

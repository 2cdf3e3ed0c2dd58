// A header that is refused after the KMS unwrapped its key runs no
// destructor, so it must wipe that key itself before the exception leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "quorvantix/ctr.h"
#include "quorvantix/ctr_mac.h"
#include "quorvantix/header_error.h"
#include "tests/support/header_region.h"
#include "tests/support/kms_fixture.h"

namespace {

using Bytes = std::vector<unsigned char>;
using HeaderKeyWipeTest = quorvantix::testing::KmsSuite;
using Reason = quorvantix::HeaderError::Reason;

const std::string kMagic = "V3llumS3alF0rmat";

// with_bad_iv is the region of |text| (a header's to_string) with an IV of
// the wrong size: refused only after the key was unwrapped.
std::string with_bad_iv(const std::string& text, std::size_t size) {
  nlohmann::json document = nlohmann::json::parse(text.substr(kMagic.size()));
  document["iv"] = "AAAA";
  return quorvantix::testing::header_region(document.dump(4), size);
}

// key_left_behind builds a Header from |args| in storage of its own, expects
// the kIv refusal, and tells whether |key| is still in that storage.
template <class Header, class... Args>
bool key_left_behind(const Bytes& key, Args&&... args) {
  alignas(Header) unsigned char storage[sizeof(Header)];
  std::memset(storage, 0, sizeof storage);
  try {
    auto* header = new (storage) Header(std::forward<Args>(args)...);
    header->~Header();
    ADD_FAILURE() << "a header with a bad IV was accepted";
  } catch (const quorvantix::HeaderError& e) {
    EXPECT_EQ(e.reason(), Reason::kIv) << e.what();
  }
  return std::search(storage, storage + sizeof storage, key.begin(), key.end()) != storage + sizeof storage;
}

TEST_F(HeaderKeyWipeTest, ARefusedHeaderLeavesNoUnwrappedKeyBehind) {
  {
    CtrHeader written(CTR_256, 4096, kms(), "");
    const Bytes key(written.key, written.key + written.key_size);
    const std::string region = with_bad_iv(written.to_string(), 4096);
    EXPECT_FALSE(key_left_behind<CtrHeader>(key, region.data(), 4096ul, kms())) << "CtrHeader";
  }
  {
    CtrMacHeader written("CTR-GMAC-256", 4096, 1 << 16, 100000, kms(), "");
    const Bytes key(written.key, written.key + written.key_size);
    const std::string region = with_bad_iv(written.to_string(), 4096);
    EXPECT_FALSE(key_left_behind<CtrMacHeader>(key, region.data(), 4096ul,
                                               static_cast<unsigned long>(written.cipher_total_size), kms()))
        << "CtrMacHeader";
  }
}

}  // namespace

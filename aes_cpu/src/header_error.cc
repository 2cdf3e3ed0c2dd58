#include "quorvantix/header_error.h"

#include <utility>

namespace quorvantix {

HeaderError::HeaderError(Reason reason, const std::string& what)
    : std::runtime_error(what), reason_(reason) {}

HeaderError::HeaderError(const std::string& what, KmsFailure kms_failure)
    : std::runtime_error(what), reason_(Reason::kKms), kms_failure_(std::move(kms_failure)) {}

// Defined here so that the class's vtable and type information live in the
// library alone, and a catch in the application matches what it throws.
HeaderError::~HeaderError() = default;

const char* reason_name(HeaderError::Reason reason) noexcept {
  using Reason = HeaderError::Reason;
  switch (reason) {
    case Reason::kBadMagic: return "bad magic";
    case Reason::kHeaderSize: return "header size";
    case Reason::kDocument: return "document";
    case Reason::kMode: return "mode";
    case Reason::kMetaDataKey: return "meta_data_key";
    case Reason::kIv: return "iv";
    case Reason::kChunkSize: return "chunk size";
    case Reason::kTimestamp: return "timestamp";
    case Reason::kExtra: return "extra";
    case Reason::kCipherSize: return "cipher size";
    case Reason::kPlainSize: return "plain size";
    case Reason::kKms: return "kms";
    case Reason::kKeySize: return "key size";
    case Reason::kRandom: return "random";
  }
  return "unknown";
}

}  // namespace quorvantix

/*
 * Makes the header of a CTR-encrypted file, either with a new key and IV for a writer or from the
 * bytes of a stored one. The key is wrapped and unwrapped through the KMS client, so the text form
 * carries the wrapped key while the object holds the usable one until its destructor wipes it.
 */
#include <nlohmann/json.hpp>

#include "aes_cpu/src/header_container.h"
#include "quorvantix/ctr.h"
#include "quorvantix/kms_client.h"

namespace {
constexpr char kPrefix[] = "CtrHeader: ";
using Reason = quorvantix::HeaderError::Reason;
}  // namespace

CtrHeader::CtrHeader(std::string mode_name, unsigned long region_size, const KmsClient& kms,
                     std::string extra_text)
    : header_size(region_size), extra(std::move(extra_text)) {
  // A constructor that throws never reaches the destructor, so these guards do the wiping on that
  // path and must precede every step that can fail.
  const quorvantix::WipeIfThrown wipe_key(key, sizeof key), wipe_iv(iv, sizeof iv);
  if (mode_name == CTR_256) {
    mode = CTR_256;
    key_size = 32;
  }
  file_timestamp = quorvantix::now_seconds();
  // key_size has to be settled by now, since it sets how many bytes are generated and then
  // wrapped.
  quorvantix::new_key_and_iv(key, key_size, iv, kPrefix);
  // This fills meta_data_key, which to_string writes, so the size check must follow it. A 300-byte
  // text needs a region of at least 301.
  quorvantix::wrap_key(kms, key, key_size, meta_data_key, kPrefix);
  // The magic, the text and the NUL must fit in the region.
  if (header_size <= to_string().size()) {
    quorvantix::fail(Reason::kHeaderSize, kPrefix, "header size is too large");
  }
}

CtrHeader::CtrHeader(const char* data, unsigned long size, const KmsClient& kms) {
  const quorvantix::WipeIfThrown wipe_key(key, sizeof key), wipe_iv(iv, sizeof iv);
  if (size <= 18) quorvantix::fail(Reason::kHeaderSize, kPrefix, "header size is too small");
  const nlohmann::json document = quorvantix::parse_header_document(data, size, kPrefix);
  if (!document.is_object()) quorvantix::fail(Reason::kDocument, kPrefix, "no meta_data_key in header");
  // The contains test comes first because operator[] on a const document requires the key to
  // exist.
  if (document.contains("mode") && document["mode"].get<std::string>() == CTR_256) {
    mode = CTR_256;
    key_size = 32;
  }
  quorvantix::unwrap_key(document, kms, key_size, key, kPrefix);
  quorvantix::read_iv(document, iv, kPrefix);
  quorvantix::read_count(document, "file_timestamp", file_timestamp, Reason::kTimestamp, kPrefix);
  quorvantix::read_member(document, "extra", extra);
}

CtrHeader::~CtrHeader() {
  quorvantix::wipe(key, sizeof key);
  quorvantix::wipe(iv, sizeof iv);
}

std::string CtrHeader::to_string() {
  return quorvantix::header_text({{"mode", mode},
                                  {"meta_data_key", meta_data_key},
                                  {"iv", quorvantix::iv_text(iv)},
                                  {"file_timestamp", file_timestamp},
                                  {"extra", extra}});
}

std::uint64_t CtrHeader::to_bytes(char* dst) { return quorvantix::write_header(to_string(), dst); }

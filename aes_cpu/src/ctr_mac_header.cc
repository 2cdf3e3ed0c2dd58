#include <nlohmann/json.hpp>
#include <stdexcept>

#include "aes_cpu/src/header_container.h"
#include "quorvantix/ctr_mac.h"
#include "quorvantix/kms_client.h"

const std::string CTR_GMAC_128 = "CTR-GMAC-128";

namespace {

constexpr char kPrefix[] = "CtrMacHeader: ";
constexpr std::uint64_t kTagSize = 16;

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string(kPrefix) + what); }

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

}  // namespace

void CtrMacHeader::use_128_bit_mode() {
  mode = CTR_GMAC_128;
  cipher_name = "AES-128-CTR";
  mac_cipher_name = "AES-128-GCM";
  key_size = 16;
}

CtrMacHeader::CtrMacHeader(std::string mode_name, unsigned long region_size,
                           unsigned long chunk_size, unsigned long plain_size,
                           const KmsClient& kms, std::string extra_text)
    : header_size(region_size), cipher_chunk_size(chunk_size), extra(std::move(extra_text)) {
  // Every chunk, the first included, must carry at least one plain byte.
  if (cipher_chunk_size <= header_size + kTagSize) fail("cipher_chunk_size is invalid");
  // An empty file has no chunk and so no place for a tag.
  if (plain_size == 0) fail("plain_total_size is invalid");
  plain_total_size = plain_size;
  if (mode_name == CTR_GMAC_128) use_128_bit_mode();
  plain_chunk_size = cipher_chunk_size - kTagSize;
  file_timestamp = quorvantix::now_seconds();
  quorvantix::new_key_and_iv(key, key_size, iv, kPrefix);
  quorvantix::wrap_key(kms, key, key_size, meta_data_key, kPrefix);

  unsigned long last_byte = 0;
  plain_to_cipher_offset(plain_total_size - 1, last_byte);
  cipher_total_size = last_byte + 1 + kTagSize;
  chunk_count = ceil_div(cipher_total_size, cipher_chunk_size);
  if (header_size <= to_string().size()) fail("header size is too large");
}

CtrMacHeader::CtrMacHeader(const char* data, unsigned long region_size, unsigned long total_size,
                           const KmsClient& kms)
    : header_size(region_size) {
  if (header_size + kTagSize >= total_size) fail("cipher_total_size is invalid");
  cipher_total_size = total_size;
  // The magic and the NUL after the text must fit in the region.
  if (header_size < quorvantix::kMagicSize + 1) fail("header size is too small");
  const nlohmann::json document = quorvantix::parse_header_document(data, header_size, kPrefix);
  if (!document.is_object()) fail("no meta_data_key in header");
  if (document.contains("mode") && document["mode"].get<std::string>() == CTR_GMAC_128) {
    use_128_bit_mode();
  }
  quorvantix::unwrap_key(document, kms, key_size, key, kPrefix);
  quorvantix::read_iv(document, iv, kPrefix);
  quorvantix::read_member(document, "cipher_chunk_size", cipher_chunk_size);
  // Checked for the default too: a region of 16 MiB or more leaves no room
  // in a default chunk.
  if (header_size + kTagSize >= cipher_chunk_size) fail("cipher_chunk_size is invalid");
  plain_chunk_size = cipher_chunk_size - kTagSize;
  quorvantix::read_member(document, "file_timestamp", file_timestamp);
  // A last chunk must hold at least one ciphertext byte before its tag.
  const std::uint64_t last_chunk = cipher_total_size % cipher_chunk_size;
  if (last_chunk != 0 && last_chunk <= kTagSize) fail("cipher_total_size is invalid");
  unsigned long last_byte = 0;
  cipher_to_plain_offset(cipher_total_size - 1 - kTagSize, last_byte);
  plain_total_size = last_byte + 1;
  chunk_count = ceil_div(cipher_total_size, cipher_chunk_size);
  quorvantix::read_member(document, "extra", extra);
}

CtrMacHeader::~CtrMacHeader() {
  quorvantix::wipe(key, sizeof key);
  quorvantix::wipe(iv, sizeof iv);
}

std::string CtrMacHeader::to_string() {
  return quorvantix::header_text({{"mode", mode},
                                  {"meta_data_key", meta_data_key},
                                  {"iv", quorvantix::iv_text(iv)},
                                  {"cipher_chunk_size", cipher_chunk_size},
                                  {"file_timestamp", file_timestamp},
                                  {"extra", extra}});
}

std::uint64_t CtrMacHeader::to_bytes(char* dst) {
  return quorvantix::write_header(to_string(), dst);
}

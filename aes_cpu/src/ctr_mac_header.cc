#include <nlohmann/json.hpp>

#include "aes_cpu/src/chunk_geometry.h"
#include "aes_cpu/src/header_container.h"
#include "quorvantix/ctr_mac.h"
#include "quorvantix/kms_client.h"

const std::string CTR_GMAC_128 = "CTR-GMAC-128";

namespace {

constexpr char kPrefix[] = "CtrMacHeader: ";
using Reason = quorvantix::HeaderError::Reason;

[[noreturn]] void fail(Reason reason) {
  quorvantix::fail(reason, kPrefix, quorvantix::size_message(reason));
}

void take_geometry(CtrMacHeader& h, const quorvantix::ChunkGeometry& g) {
  h.cipher_chunk_size = g.cipher_chunk_size();
  h.plain_chunk_size = g.plain_chunk_size();
  h.cipher_total_size = g.cipher_total_size();
  h.plain_total_size = g.plain_total_size();
  h.chunk_count = g.chunk_count();
}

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
  const quorvantix::WipeIfThrown wipe_key(key, sizeof key), wipe_iv(iv, sizeof iv);
  // Every chunk, the first included, must carry at least one plain byte; an
  // empty file has no chunk and so no place for a tag; and the file's length
  // must be an off_t. All before the KMS is asked for anything.
  if (const auto fault = quorvantix::plain_size_fault(header_size, cipher_chunk_size, plain_size)) {
    fail(*fault);
  }
  take_geometry(*this, quorvantix::ChunkGeometry::for_plain_size(header_size, cipher_chunk_size, plain_size));
  if (mode_name == CTR_GMAC_128) use_128_bit_mode();
  file_timestamp = quorvantix::now_seconds();
  quorvantix::new_key_and_iv(key, key_size, iv, kPrefix);
  quorvantix::wrap_key(kms, key, key_size, meta_data_key, kPrefix);
  if (header_size <= to_string().size()) {
    quorvantix::fail(Reason::kHeaderSize, kPrefix, "header size is too large");
  }
}

CtrMacHeader::CtrMacHeader(const char* data, unsigned long region_size, unsigned long total_size,
                           const KmsClient& kms)
    : header_size(region_size) {
  const quorvantix::WipeIfThrown wipe_key(key, sizeof key), wipe_iv(iv, sizeof iv);
  if (!quorvantix::region_fits_file(header_size, total_size)) fail(Reason::kCipherSize);
  cipher_total_size = total_size;
  // The magic and the NUL after the text must fit in the region.
  if (header_size < quorvantix::kMagicSize + 1) {
    quorvantix::fail(Reason::kHeaderSize, kPrefix, "header size is too small");
  }
  const nlohmann::json document = quorvantix::parse_header_document(data, header_size, kPrefix);
  if (!document.is_object()) quorvantix::fail(Reason::kDocument, kPrefix, "no meta_data_key in header");
  if (document.contains("mode") && document["mode"].get<std::string>() == CTR_GMAC_128) {
    use_128_bit_mode();
  }
  quorvantix::unwrap_key(document, kms, key_size, key, kPrefix);
  quorvantix::read_iv(document, iv, kPrefix);
  quorvantix::read_count(document, "cipher_chunk_size", cipher_chunk_size, Reason::kChunkSize, kPrefix);
  // Checked for the default too: a region of 16 MiB or more leaves no room
  // in a default chunk.
  if (!quorvantix::chunk_size_fits(header_size, cipher_chunk_size)) fail(Reason::kChunkSize);
  quorvantix::read_count(document, "file_timestamp", file_timestamp, Reason::kTimestamp, kPrefix);
  // A last chunk must hold at least one ciphertext byte before its tag.
  if (const auto fault = quorvantix::file_size_fault(header_size, cipher_chunk_size, cipher_total_size)) {
    fail(*fault);
  }
  take_geometry(*this, quorvantix::ChunkGeometry::for_file_size(header_size, cipher_chunk_size, cipher_total_size));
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

// read_header_document, which reads a header region without the KMS, on
// hostile regions, against the header classes that read the same bytes.
//
// Input: the header region. read_header_document throws nothing but
// HeaderError. What it accepts, it reports as the bytes say (the NUL that
// ends the text, or none), and CtrHeader and CtrMacHeader read the same
// region to the same mode, IV, timestamp, extra text and chunk size (given
// the key the mode asks for, and a file long enough); what it refuses, they
// refuse too (CtrHeader, which has no chunk size, all but a bad chunk size).
// A chunk size it accepts leaves room for the text, its NUL, a tag and a
// plain byte.
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include "quorvantix/ctr.h"
#include "quorvantix/ctr_mac.h"
#include "quorvantix/header_document.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/fuzz/kms_stand_in.h"

namespace {

std::unique_ptr<CtrHeader> read_ctr_header(const std::vector<char>& region) {
  try {
    return std::make_unique<CtrHeader>(region.data(), region.size(), fuzz::stand_in_kms());
  } catch (const std::runtime_error&) {
  } catch (const nlohmann::json::exception&) {
  }
  return nullptr;
}

std::unique_ptr<CtrMacHeader> read_ctr_mac_header(const std::vector<char>& region,
                                                  std::uint64_t file_length) {
  try {
    return std::make_unique<CtrMacHeader>(region.data(), region.size(), file_length,
                                          fuzz::stand_in_kms());
  } catch (const std::runtime_error&) {
  } catch (const nlohmann::json::exception&) {
  }
  return nullptr;
}

// A file length that the chunk size fits: three whole chunks.
std::uint64_t three_chunks(std::uint64_t chunk_size) {
  return chunk_size <= ~std::uint64_t{0} / 3 ? 3 * chunk_size : chunk_size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput input(data, size);
  const std::vector<char> region = input.rest();
  std::optional<quorvantix::HeaderDocument> document;
  try {
    document = quorvantix::read_header_document(region.data(), region.size());
  } catch (const quorvantix::HeaderError& e) {
    FUZZ_CHECK(std::strncmp(e.what(), "HeaderDocument: ", 16) == 0);
    // Either key size: the classes refuse either way (whichever check they
    // reach first), and each input tries one.
    fuzz::set_kms_answer(region.size() % 2 == 0 ? fuzz::KmsAnswer::kKey16 : fuzz::KmsAnswer::kKey32);
    FUZZ_CHECK(read_ctr_mac_header(region, std::uint64_t{1} << 40) == nullptr);
    if (e.reason() != quorvantix::HeaderError::Reason::kChunkSize) {
      FUZZ_CHECK(read_ctr_header(region) == nullptr);
    }
    return 0;
  }

  const char* text = region.data() + 16;
  FUZZ_CHECK(document->text_end >= 16 && document->text_end <= region.size());
  FUZZ_CHECK(std::memchr(text, '\0', document->text_end - 16) == nullptr);
  FUZZ_CHECK_EQ(document->terminated, document->text_end < region.size());
  if (document->terminated) FUZZ_CHECK_EQ(region[document->text_end], '\0');
  if (document->cipher_chunk_size) FUZZ_CHECK(*document->cipher_chunk_size > document->text_end + 17);

  const bool wide = document->mode == CTR_256;
  fuzz::set_kms_answer(wide ? fuzz::KmsAnswer::kKey32 : fuzz::KmsAnswer::kKey16);
  const std::unique_ptr<CtrHeader> header = read_ctr_header(region);
  if (region.size() <= 18) return 0;  // too small for CtrHeader whatever it holds
  FUZZ_CHECK(header != nullptr);
  FUZZ_CHECK_EQ(header->mode, wide ? CTR_256 : CTR_128);
  FUZZ_CHECK(std::memcmp(header->iv, document->iv.data(), 16) == 0);
  if (document->file_timestamp) FUZZ_CHECK_EQ(header->file_timestamp, *document->file_timestamp);
  FUZZ_CHECK_EQ(header->extra, document->extra.value_or(""));

  const std::uint64_t chunk_size = document->cipher_chunk_size.value_or(16777216);
  if (chunk_size <= region.size() + 16) return 0;  // the region leaves no plain byte
  fuzz::set_kms_answer(document->mode == CTR_GMAC_128 ? fuzz::KmsAnswer::kKey16
                                                      : fuzz::KmsAnswer::kKey32);
  const std::unique_ptr<CtrMacHeader> mac_header = read_ctr_mac_header(region, three_chunks(chunk_size));
  FUZZ_CHECK(mac_header != nullptr);
  FUZZ_CHECK_EQ(mac_header->cipher_chunk_size, chunk_size);
  FUZZ_CHECK(std::memcmp(mac_header->iv, document->iv.data(), 16) == 0);
  if (document->file_timestamp) FUZZ_CHECK_EQ(mac_header->file_timestamp, *document->file_timestamp);
  FUZZ_CHECK_EQ(mac_header->extra, document->extra.value_or(""));
  return 0;
}

// CtrMacHeader's parsing constructor on hostile header regions and file
// lengths.
//
// Input: one byte choosing the KMS's answer (kms_stand_in.h), eight bytes of
// file length (little-endian), then the header region. A region is either
// refused (std::runtime_error naming the class, or the JSON library's own
// error) or read into a header whose geometry keeps every invariant of the
// layout and which reads back the same from its own bytes.
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "quorvantix/ctr_mac.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/fuzz/geometry_checks.h"
#include "tests/fuzz/kms_stand_in.h"

namespace {

void check_header(CtrMacHeader& header, std::size_t region_size, std::uint64_t file_length) {
  const bool small = header.mode == CTR_GMAC_128;
  FUZZ_CHECK(small || header.mode == "CTR-GMAC-256");
  FUZZ_CHECK_EQ(header.key_size, small ? 16u : 32u);
  FUZZ_CHECK_EQ(header.cipher_name, small ? "AES-128-CTR" : "AES-256-CTR");
  FUZZ_CHECK_EQ(header.mac_cipher_name, small ? "AES-128-GCM" : "AES-256-GCM");
  FUZZ_CHECK(std::memcmp(header.key, fuzz::kStandInKey, header.key_size) == 0);
  FUZZ_CHECK_EQ(header.header_size, region_size);
  FUZZ_CHECK_EQ(header.cipher_total_size, file_length);
  FUZZ_CHECK(header.meta_data_key.empty());

  // A few offsets spread over the file, the same for every input.
  const std::uint64_t L = header.plain_total_size;
  fuzz::check_chunk_geometry(header, {L / 3, L / 2 + 1, L - L / 7, header.cipher_total_size / 2,
                                      header.cipher_chunk_size * 2 - 1});

  // Written into a region of the same size and read again, the header is the
  // same, its geometry included.
  const std::string text = header.to_string();
  if (text.size() + 1 > region_size) return;
  std::vector<char> region(region_size, '\0');
  FUZZ_CHECK_EQ(header.to_bytes(region.data()), text.size() + 1);
  fuzz::set_kms_answer(small ? fuzz::KmsAnswer::kKey16 : fuzz::KmsAnswer::kKey32);
  CtrMacHeader again(region.data(), region.size(), file_length, fuzz::stand_in_kms());
  FUZZ_CHECK_EQ(again.mode, header.mode);
  FUZZ_CHECK(std::memcmp(again.iv, header.iv, sizeof header.iv) == 0);
  FUZZ_CHECK_EQ(again.cipher_chunk_size, header.cipher_chunk_size);
  FUZZ_CHECK_EQ(again.file_timestamp, header.file_timestamp);
  FUZZ_CHECK_EQ(again.extra, header.extra);
  FUZZ_CHECK_EQ(again.plain_total_size, header.plain_total_size);
  FUZZ_CHECK_EQ(again.chunk_count, header.chunk_count);
  FUZZ_CHECK_EQ(again.to_string(), text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput input(data, size);
  fuzz::set_kms_answer(fuzz::kms_answer_from(input.byte()));
  const std::uint64_t file_length = input.u64();
  const std::vector<char> region = input.rest();
  // Only the constructor may refuse; a check that throws is a finding.
  std::unique_ptr<CtrMacHeader> header;
  try {
    header = std::make_unique<CtrMacHeader>(region.data(), region.size(), file_length, fuzz::stand_in_kms());
  } catch (const nlohmann::json::exception&) {
    return 0;
  } catch (const std::runtime_error& e) {
    FUZZ_CHECK(std::strncmp(e.what(), "CtrMacHeader: ", 14) == 0);
    return 0;
  }
  check_header(*header, region.size(), file_length);
  return 0;
}

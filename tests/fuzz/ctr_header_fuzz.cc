// CtrHeader's parsing constructor on hostile header regions.
//
// Input: one byte choosing the KMS's answer (kms_stand_in.h), then the header
// region. A region is either refused (std::runtime_error naming the class, or
// the JSON library's own error) or read into a header that is consistent and
// that reads back the same from its own bytes.
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "quorvantix/ctr.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/fuzz/kms_stand_in.h"

namespace {

void check_header(CtrHeader& header) {
  FUZZ_CHECK(header.mode == CTR_128 || header.mode == CTR_256);
  FUZZ_CHECK_EQ(header.key_size, header.mode == CTR_256 ? 32u : 16u);
  FUZZ_CHECK(std::memcmp(header.key, fuzz::kStandInKey, header.key_size) == 0);
  FUZZ_CHECK_EQ(header.header_size, 262144u);
  FUZZ_CHECK(header.meta_data_key.empty());

  // Written out and read again, the header is the same.
  const std::string text = header.to_string();
  std::vector<char> bytes(text.size() + 1, '\x7f');
  FUZZ_CHECK_EQ(header.to_bytes(bytes.data()), bytes.size());
  FUZZ_CHECK(std::memcmp(bytes.data(), text.data(), text.size()) == 0);
  FUZZ_CHECK_EQ(bytes.back(), '\0');
  fuzz::set_kms_answer(header.key_size == 32 ? fuzz::KmsAnswer::kKey32 : fuzz::KmsAnswer::kKey16);
  CtrHeader again(bytes.data(), bytes.size(), fuzz::stand_in_kms());
  FUZZ_CHECK_EQ(again.mode, header.mode);
  FUZZ_CHECK_EQ(again.key_size, header.key_size);
  FUZZ_CHECK(std::memcmp(again.iv, header.iv, sizeof header.iv) == 0);
  FUZZ_CHECK_EQ(again.file_timestamp, header.file_timestamp);
  FUZZ_CHECK_EQ(again.extra, header.extra);
  FUZZ_CHECK_EQ(again.to_string(), text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput input(data, size);
  fuzz::set_kms_answer(fuzz::kms_answer_from(input.byte()));
  const std::vector<char> region = input.rest();
  // Only the constructor may refuse; a check that throws is a finding.
  std::unique_ptr<CtrHeader> header;
  try {
    header = std::make_unique<CtrHeader>(region.data(), region.size(), fuzz::stand_in_kms());
  } catch (const nlohmann::json::exception&) {
    return 0;
  } catch (const std::runtime_error& e) {
    FUZZ_CHECK(std::strncmp(e.what(), "CtrHeader: ", 11) == 0);
    return 0;
  }
  check_header(*header);
  return 0;
}

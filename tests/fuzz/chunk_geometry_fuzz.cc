// The chunk geometry of files of any size, as the writing constructor sets
// it up and as a reader finds it from the file's length.
//
// Input: header size, chunk size and plain size (8 bytes each,
// little-endian), a file length for the reader (8 bytes), then any number of
// 8-byte probes that choose the chunks, offsets and part counts examined.
// Sizes the writer refuses are skipped; every geometry it accepts, and every
// one a reader accepts from that header and a file length, keeps the
// invariants of geometry_checks.h, and a reader given the writer's file
// length finds the writer's geometry.
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "quorvantix/ctr_mac.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/fuzz/geometry_checks.h"
#include "tests/fuzz/kms_stand_in.h"

namespace {

// Regions up to this size are also written out and read back.
constexpr std::uint64_t kLargestRegionRead = 1 << 16;

std::unique_ptr<CtrMacHeader> read(const std::vector<char>& region, std::uint64_t file_length) {
  try {
    return std::make_unique<CtrMacHeader>(region.data(), region.size(), file_length,
                                          fuzz::stand_in_kms());
  } catch (const std::runtime_error&) {
    return nullptr;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput input(data, size);
  const std::uint64_t header_size = input.u64();
  const std::uint64_t chunk_size = input.u64();
  const std::uint64_t plain_size = input.u64();
  const std::uint64_t other_length = input.u64();
  std::vector<std::uint64_t> probes;
  while (input.left() > 0 && probes.size() < 16) probes.push_back(input.u64());

  std::unique_ptr<CtrMacHeader> written;
  try {
    written = std::make_unique<CtrMacHeader>("CTR-GMAC-256", header_size, chunk_size, plain_size,
                                             fuzz::stand_in_kms(), "");
  } catch (const std::runtime_error&) {
    return 0;
  }
  FUZZ_CHECK_EQ(written->plain_total_size, plain_size);
  fuzz::check_chunk_geometry(*written, probes);

  if (header_size > kLargestRegionRead) return 0;
  std::vector<char> region(header_size, '\0');
  written->to_bytes(region.data());
  fuzz::set_kms_answer(fuzz::KmsAnswer::kKey32);
  const std::unique_ptr<CtrMacHeader> reader = read(region, written->cipher_total_size);
  FUZZ_CHECK(reader != nullptr);
  FUZZ_CHECK_EQ(reader->plain_total_size, written->plain_total_size);
  FUZZ_CHECK_EQ(reader->chunk_count, written->chunk_count);
  FUZZ_CHECK_EQ(reader->plain_chunk_size, written->plain_chunk_size);

  // Any other length is refused, or gives a geometry as sound.
  const std::unique_ptr<CtrMacHeader> other = read(region, other_length);
  if (other) fuzz::check_chunk_geometry(*other, probes);
  return 0;
}

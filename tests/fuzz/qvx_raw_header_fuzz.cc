// qvx's reading of a file's header before any KMS call (read_raw_header,
// check_region, ends_inside_a_chunk), on hostile files of any length.
//
// Input: a byte choosing the --header-size hint (none, 4096, 262144 or a
// fuzzed one), a byte choosing the region size to check (the one the padding
// suggests, the format's default, one near the text's end or the chunk size,
// or any; as given on the command line or not), 8 bytes for that size, 8
// bytes of zero-filled length past the file's bytes (as a sparse file has),
// then the file's bytes.
//
// Everything refused is a qvx::Error saying the file is not a qvx file or
// that the region size is wrong, and naming the file (or the --header-size
// given). What is read holds
// together: the text ends at a NUL inside the file, a confirmed region lies
// between the text and the first byte past the padding, and a chunked file's
// chunk is one qvx reads. A region size that check_region lets through fits
// the text and the file, and for a chunked file whose end is not inside a
// tag the library's geometry takes it too: the KMS is never asked for the
// key of a file the readers then refuse.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "quorvantix/chunk_geometry.h"
#include "quorvantix/header_error.h"
#include "tests/fuzz/fuzz_input.h"
#include "tools/qvx/errors.h"
#include "tools/qvx/raw_header.h"

namespace {

// A file of the given bytes followed by zeros, up to |size|.
class SparseInput : public qvx::Input {
 public:
  SparseInput(std::vector<char> bytes, unsigned long size) : bytes_(std::move(bytes)), size_(size) {}
  const std::string& name() const override { return name_; }
  unsigned long size() const override { return size_; }
  unsigned long read_at(void* buf, unsigned long n, unsigned long offset) const override {
    if (offset >= size_) return 0;
    n = std::min(n, size_ - offset);
    auto* out = static_cast<char*>(buf);
    std::memset(out, 0, n);
    if (offset < bytes_.size()) {
      std::memcpy(out, bytes_.data() + offset, std::min<unsigned long>(n, bytes_.size() - offset));
    }
    return n;
  }

 private:
  const std::string name_ = "FILE";
  std::vector<char> bytes_;
  unsigned long size_;
};

unsigned long hint_from(fuzz::FuzzInput& input) {
  switch (input.byte() % 4) {
    case 0: return 0;
    case 1: return qvx::kChunkedHeaderSize;
    case 2: return qvx::kCtrHeaderSize;
    default: return input.u64() % (qvx::kPaddingScanLimit * 2);
  }
}

// A refusal: one of the two kinds a header read may give, about FILE or,
// for a region size given on the command line, about that option.
void check_refusal(const qvx::Error& e, bool given = false) {
  FUZZ_CHECK(e.exit() == qvx::Exit::kNotOurs || e.exit() == qvx::Exit::kWrongHeaderSize);
  const std::string what = e.what();
  FUZZ_CHECK(what.find("FILE") != std::string::npos || (given && what.rfind("--header-size ", 0) == 0));
}

void check_raw(const qvx::RawHeader& raw, const qvx::Input& file) {
  FUZZ_CHECK(raw.text_end >= 16);
  FUZZ_CHECK(raw.text_end < file.size());
  char nul = 1;
  FUZZ_CHECK(file.read_at(&nul, 1, raw.text_end) == 1);
  FUZZ_CHECK_EQ(static_cast<int>(nul), 0);
  if (raw.chunked) FUZZ_CHECK(raw.cipher_chunk_size <= qvx::kMaxChunkSize);
  const qvx::RegionSize& r = raw.region;
  if (r.confirmed) {
    FUZZ_CHECK(raw.text_end + 1 <= r.low);
    FUZZ_CHECK(r.low <= r.likely && r.likely <= r.high);
    FUZZ_CHECK(r.high - r.low < 16);
    FUZZ_CHECK(r.high <= file.size());
  } else {
    FUZZ_CHECK(std::strlen(r.why_not) > 0);
  }
}

void check_region_size(const qvx::RawHeader& raw, const qvx::Input& file, unsigned long header_size, bool given) {
  try {
    qvx::check_region(raw, file, header_size, given);
  } catch (const qvx::Error& e) {
    check_refusal(e, given);
    return;
  }
  FUZZ_CHECK(raw.region.fits(header_size));
  FUZZ_CHECK(raw.text_end + 1 <= header_size);
  FUZZ_CHECK(header_size <= file.size());
  if (!raw.chunked) return;
  FUZZ_CHECK(raw.cipher_chunk_size > header_size + 16);
  if (qvx::ends_inside_a_chunk(raw, file.size())) return;
  try {
    const auto geometry =
        quorvantix::ChunkGeometry::for_file_size(header_size, raw.cipher_chunk_size, file.size());
    FUZZ_CHECK(geometry.chunk_count() >= 1);
  } catch (const quorvantix::HeaderError& e) {
    fuzz::report_finding(__FILE__, __LINE__, std::string("a region qvx accepts, the geometry refuses: ") + e.what());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput input(data, size);
  const unsigned long hint = hint_from(input);
  const unsigned choice = input.byte();
  const unsigned long fuzzed_size = input.u64();
  const unsigned long tail = input.u64() % (1ul << 41);
  std::vector<char> bytes = input.rest();
  const unsigned long length = bytes.size() + tail;
  const SparseInput file(std::move(bytes), length);

  qvx::RawHeader raw;
  try {
    raw = qvx::read_raw_header(file, hint);
  } catch (const qvx::Error& e) {
    check_refusal(e);
    return 0;
  }
  check_raw(raw, file);
  const bool given = choice & 8;
  unsigned long header_size;
  switch (choice % 8 % 5) {
    case 0: header_size = raw.region.confirmed ? raw.region.likely : raw.text_end + 1; break;
    case 1: header_size = raw.chunked ? qvx::kChunkedHeaderSize : qvx::kCtrHeaderSize; break;
    case 2: header_size = fuzzed_size; break;
    case 3: header_size = raw.text_end + 1 + fuzzed_size % 64; break;
    default: header_size = raw.cipher_chunk_size - fuzzed_size % 64; break;  // a chunk with little room
  }
  check_region_size(raw, file, header_size, given);
  return 0;
}

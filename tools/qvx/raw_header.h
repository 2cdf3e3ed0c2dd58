// The header of a file as qvx reads it before any KMS call: the magic, the
// JSON document with every member the formats define checked for its type
// (read_header_document), and what the zero padding after the text says
// about the region's size.
// A header that fails here never reaches the KMS.
#ifndef QUORVANTIX_TOOLS_QVX_RAW_HEADER_H_
#define QUORVANTIX_TOOLS_QVX_RAW_HEADER_H_

#include <cstdint>
#include <optional>
#include <string>

#include "quorvantix/header_error.h"
#include "tools/qvx/files.h"
#include "tools/qvx/settings.h"

namespace qvx {

// kMaxChunkSize (settings.h) bounds the chunks a reader accepts: it holds a
// chunk of each worker in memory.
constexpr unsigned long kDefaultChunkSize = 16ul << 20;  // a document without cipher_chunk_size
constexpr unsigned long kChunkedHeaderSize = 4096;
constexpr unsigned long kCtrHeaderSize = 262144;
constexpr unsigned long kPaddingScanLimit = 16ul << 20;

// RegionSize is what the padding says about a header region's size. qvx
// fills the region after the text's NUL with zeros, and what follows it is
// ciphertext, which begins with 16 zero bytes only by a 2^-128 chance. So
// when at least 16 zeros follow the NUL and then a byte that is not zero
// (or the end of the file), the region ends between that byte's offset less
// 15 and that offset. Padding is looked at up to kPaddingScanLimit bytes.
struct RegionSize {
  bool confirmed = false;
  unsigned long low = 0, high = 0;  // the sizes that fit, when confirmed
  unsigned long likely = 0;         // the roundest of them: what writers choose
  const char* why_not = "";         // when not confirmed
  bool fits(unsigned long size) const { return !confirmed || (low <= size && size <= high); }
};

// region_from_padding: |text_end| is the offset of the NUL, |first_nonzero|
// the offset of the first byte after it that is not zero (or the file's
// length, |at_end|, when only zeros follow); |unbounded| when the zeros ran
// past any region qvx reads without an end being found.
RegionSize region_from_padding(unsigned long text_end, unsigned long first_nonzero, bool at_end, bool unbounded);

struct RawHeader {
  bool chunked = false;
  std::string mode;
  std::string meta_data_key;  // wrapped: the KMS alone can open it
  std::uint64_t cipher_chunk_size = kDefaultChunkSize;  // chunked files only
  std::optional<std::uint64_t> file_timestamp;
  std::optional<std::string> extra;
  unsigned long text_end = 0;  // the offset of the NUL after the text
  RegionSize region;
};

// read_raw_header reads and checks the header of |file|, looking at least
// |region_hint| bytes (a given --header-size; 0 for none) for the end of
// the text. Throws qvx::Error: kNotOurs for no magic or a damaged document
// ("FILE: damaged header: ..."), kWrongHeaderSize for a text that runs past
// what was read.
RawHeader read_raw_header(const Input& file, unsigned long region_hint);

// damage_text says in a few words what is wrong with a header document
// that failed for |reason| ("iv is missing or not 16 bytes of base64").
const char* damage_text(quorvantix::HeaderError::Reason reason);

// check_region checks |header_size| against the file: the padding, the text,
// the file's length and, for chunked files, the room in a chunk. |given| says
// whether the size came from the command line. Throws qvx::Error.
void check_region(const RawHeader& raw, const Input& file, unsigned long header_size, bool given);

// ends_inside_a_chunk is true for a chunked file whose last chunk has room
// for no ciphertext byte before its tag (call after check_region).
bool ends_inside_a_chunk(const RawHeader& raw, unsigned long file_size);

}  // namespace qvx

#endif  // QUORVANTIX_TOOLS_QVX_RAW_HEADER_H_

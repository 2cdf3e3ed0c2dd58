// ChunkGeometry: where every byte of a chunked file lies, and no key.
//
//   file offset 0      H                  C             2C            T
//               | header | ct 0 ... | tag0 | ct 1 | tag1 | ... | ct | tag |
//
// H header_size, C cipher_chunk_size (tag included), P = C - 16 plain bytes
// per chunk (P - H in chunk 0), T cipher_total_size (the file's length,
// header region included), L plain_total_size, N chunk_count = ceil(T / C).
// Plain offset p is stored at cipher offset ((p + H) / P) * C + (p + H) % P.
// Ranges are half-open: [begin, end).
//
// A geometry made by for_plain_size or for_file_size holds H + 16 < C, N >= 1
// and T <= 2^63 - 1, so none of its answers overflows. CtrMacHeader::geometry()
// gives the six members of a header as they stand; for members no
// constructor would set (a chunk size of 0, a region larger than the file)
// every query answers "none" rather than dividing by zero or wrapping.
#ifndef QUORVANTIX_CHUNK_GEOMETRY_H_
#define QUORVANTIX_CHUNK_GEOMETRY_H_

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include "quorvantix/export.h"

class CtrMacHeader;

namespace quorvantix {

// A half-open range of byte offsets.
struct ByteRange {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;

  std::uint64_t size() const { return end - begin; }
  bool empty() const { return begin == end; }
  bool operator==(const ByteRange& o) const { return begin == o.begin && end == o.end; }
  bool operator!=(const ByteRange& o) const { return !(*this == o); }
};

// One chunk: the plain bytes it carries and the file bytes it fills (its
// ciphertext, then its 16-byte tag). cipher.size() == plain.size() + 16.
struct Chunk {
  std::uint64_t id = 0;
  ByteRange plain;
  ByteRange cipher;
};

// The chunks [first_chunk, end_chunk) given to one of several workers, and
// the plain and cipher bytes they cover. A part past the last chunk is empty
// and its ranges stand at the totals.
struct Part {
  std::uint64_t first_chunk = 0;
  std::uint64_t end_chunk = 0;
  ByteRange plain;
  ByteRange cipher;

  bool empty() const { return first_chunk == end_chunk; }
};

class QVX_EXPORT ChunkGeometry {
 public:
  static constexpr std::uint64_t kTagSize = 16;
  // The longest file the format describes: the largest off_t.
  static constexpr std::uint64_t kMaxFileSize = (std::uint64_t{1} << 63) - 1;

  // for_plain_size is the geometry of the file a writer makes of
  // |plain_total_size| plain bytes. Throws HeaderError: kChunkSize
  // ("ChunkGeometry: cipher_chunk_size is invalid") unless H + 16 < C,
  // kPlainSize ("ChunkGeometry: plain_total_size is invalid") for 0 bytes
  // or a file longer than kMaxFileSize.
  static ChunkGeometry for_plain_size(std::uint64_t header_size, std::uint64_t cipher_chunk_size,
                                      std::uint64_t plain_total_size);
  // for_file_size is the geometry of a stored file of |cipher_total_size|
  // bytes. Throws HeaderError: kCipherSize ("ChunkGeometry: cipher_total_size
  // is invalid") when T <= H + 16, T > kMaxFileSize or the last chunk holds
  // no ciphertext byte (T % C in 1..16); kChunkSize unless H + 16 < C.
  static ChunkGeometry for_file_size(std::uint64_t header_size, std::uint64_t cipher_chunk_size,
                                     std::uint64_t cipher_total_size);

  std::uint64_t header_size() const { return header_size_; }
  std::uint64_t cipher_chunk_size() const { return cipher_chunk_size_; }
  std::uint64_t plain_chunk_size() const { return plain_chunk_size_; }
  std::uint64_t cipher_total_size() const { return cipher_total_size_; }
  std::uint64_t plain_total_size() const { return plain_total_size_; }
  std::uint64_t chunk_count() const { return chunk_count_; }
  // describes_file is false for members that no constructor makes and the
  // arithmetic cannot serve (no plain byte in chunk 0, no chunk); every
  // query then answers none or false.
  bool describes_file() const;

  // The offset conversions; none for the header region, a tag, or past the end.
  std::optional<std::uint64_t> cipher_to_plain_offset(std::uint64_t cipher_offset) const;
  std::optional<std::uint64_t> plain_to_cipher_offset(std::uint64_t plain_offset) const;
  // The offsets an encrypter (plain) or a decrypter (cipher) may start at:
  // the chunk starts inside the file.
  bool valid_plain_start_offset(std::uint64_t plain_offset) const;
  bool valid_cipher_start_offset(std::uint64_t cipher_offset) const;
  // The chunk holding an offset; a cipher offset inside a tag gives the
  // chunk that the tag ends.
  std::optional<std::uint64_t> plain_chunk_id(std::uint64_t plain_offset) const;
  std::optional<std::uint64_t> cipher_chunk_id(std::uint64_t cipher_offset) const;
  std::optional<std::uint64_t> plain_start_offset(std::uint64_t chunk_id) const;
  std::optional<std::uint64_t> cipher_start_offset(std::uint64_t chunk_id) const;
  std::optional<ByteRange> plain_chunk_range(std::uint64_t chunk_id) const;
  std::optional<ByteRange> cipher_chunk_range(std::uint64_t chunk_id) const;
  std::optional<Chunk> chunk(std::uint64_t chunk_id) const;

  // The start of part |part| of |parts| runs of consecutive chunks, the
  // first N % parts of them one chunk longer; parts from N on begin at the
  // total. None when part >= parts (which covers parts == 0).
  std::optional<std::uint64_t> plain_partition(std::uint64_t parts, std::uint64_t part) const;
  std::optional<std::uint64_t> cipher_partition(std::uint64_t parts, std::uint64_t part) const;
  // part is the whole of worker |part| of |parts|: its chunks and both ranges.
  std::optional<Part> part(std::uint64_t parts, std::uint64_t part) const;
  // chunk_run is the chunks [first_chunk, end_chunk) as one part (a worker
  // that resumes at a chunk, a split of the caller's own); none unless
  // first_chunk <= end_chunk <= N.
  std::optional<Part> chunk_run(std::uint64_t first_chunk, std::uint64_t end_chunk) const;
  // whole_file is every chunk as one part (empty when the members describe
  // no file).
  Part whole_file() const;

 private:
  friend class ::CtrMacHeader;
  ChunkGeometry(std::uint64_t header_size, std::uint64_t cipher_chunk_size,
                std::uint64_t plain_chunk_size, std::uint64_t cipher_total_size,
                std::uint64_t plain_total_size, std::uint64_t chunk_count);

  std::uint64_t header_size_;
  std::uint64_t cipher_chunk_size_;
  std::uint64_t plain_chunk_size_;
  std::uint64_t cipher_total_size_;
  std::uint64_t plain_total_size_;
  std::uint64_t chunk_count_;
};

// for_each_chunk calls |visit| with each Chunk of |part| in order. When
// |visit| returns bool, false stops the walk and for_each_chunk returns
// false; otherwise it returns true after the last chunk. Give each chunk's
// plain range to a CtrMacEncrypter (started at part.plain.begin) or each
// cipher range to a CtrMacDecrypter (started at part.cipher.begin).
template <class Visit>
bool for_each_chunk(const ChunkGeometry& geometry, const Part& part, Visit&& visit) {
  for (std::uint64_t id = part.first_chunk; id < part.end_chunk; ++id) {
    const std::optional<Chunk> chunk = geometry.chunk(id);
    if (!chunk) return false;
    if constexpr (std::is_same_v<std::invoke_result_t<Visit&, const Chunk&>, bool>) {
      if (!visit(*chunk)) return false;
    } else {
      visit(*chunk);
    }
  }
  return true;
}

}  // namespace quorvantix

#endif  // QUORVANTIX_CHUNK_GEOMETRY_H_

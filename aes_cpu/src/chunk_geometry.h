// The size checks of the chunked format, shared by ChunkGeometry's factories
// and CtrMacHeader's constructors, which meet them in the same order but
// report them under their own class names.
#ifndef QUORVANTIX_AES_CPU_SRC_CHUNK_GEOMETRY_H_
#define QUORVANTIX_AES_CPU_SRC_CHUNK_GEOMETRY_H_

#include <cstdint>
#include <optional>

#include "quorvantix/chunk_geometry.h"
#include "quorvantix/header_error.h"

namespace quorvantix {

// region_fits_file is true when a file of |cipher_total_size| bytes has room
// for the region, one ciphertext byte and a tag (T > H + 16) and is no
// longer than ChunkGeometry::kMaxFileSize.
bool region_fits_file(std::uint64_t header_size, std::uint64_t cipher_total_size);
// chunk_size_fits is true when chunk 0 carries a plain byte: H + 16 < C.
bool chunk_size_fits(std::uint64_t header_size, std::uint64_t cipher_chunk_size);

// plain_size_fault is why a writer's sizes make no file: kChunkSize,
// kPlainSize (empty, or longer than kMaxFileSize), or none.
std::optional<HeaderError::Reason> plain_size_fault(std::uint64_t header_size,
                                                    std::uint64_t cipher_chunk_size,
                                                    std::uint64_t plain_total_size);
// file_size_fault is why a stored file's sizes are no chunked file:
// kCipherSize (region_fits_file fails), kChunkSize, kCipherSize (the last
// chunk holds 16 bytes or fewer), or none.
std::optional<HeaderError::Reason> file_size_fault(std::uint64_t header_size,
                                                   std::uint64_t cipher_chunk_size,
                                                   std::uint64_t cipher_total_size);

// size_message is the message tail of a size fault ("cipher_chunk_size is
// invalid").
const char* size_message(HeaderError::Reason reason);

}  // namespace quorvantix

#endif  // QUORVANTIX_AES_CPU_SRC_CHUNK_GEOMETRY_H_

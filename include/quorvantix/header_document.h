// read_header_document: the header of an encrypted file, read and checked
// without the KMS.
//
// Both formats start with the same container:
//
//   "V3llumS3alF0rmat" | JSON document | NUL | unused up to the region's end
//
// read_header_document checks the magic, finds the NUL, parses the document
// and checks every member the header classes read, so that a file can be
// shown (mode, chunk size, timestamp, extra) or refused before any KMS
// request is made. It never learns the data key. A document it accepts can
// still fail in CtrHeader or CtrMacHeader for what only they know: the KMS
// answer, the key size, the region and file sizes.
#ifndef QUORVANTIX_HEADER_DOCUMENT_H_
#define QUORVANTIX_HEADER_DOCUMENT_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "quorvantix/export.h"
#include "quorvantix/header_error.h"

namespace quorvantix {

// The members of a header document. Optional members are empty when the
// document does not have them.
struct HeaderDocument {
  // text_end is the offset in the region of the NUL that ends the text (the
  // encoded header takes text_end + 1 bytes), or the size given when no NUL
  // came (terminated false; the header classes then read up to that end).
  std::uint64_t text_end = 0;
  bool terminated = false;

  std::optional<std::string> mode;  // any string; the classes pick their modes from it
  std::string meta_data_key;        // the wrapped data key, as the KMS gave it
  std::array<unsigned char, 16> iv{};
  std::optional<std::uint64_t> cipher_chunk_size;  // chunked files; without it, 16 MiB
  std::optional<std::uint64_t> file_timestamp;     // seconds since 1970-01-01 UTC
  std::optional<std::string> extra;
};

// read_header_document reads the |size| bytes at |data| (the header region,
// or its first bytes: never more than |size| are read). Throws HeaderError
// ("HeaderDocument: ..."), with these reasons:
//   kBadMagic    fewer than 16 bytes, or not the magic
//   kDocument    the text is not JSON (the JSON library's text follows the
//                colon), or not a JSON object
//   kMode        "mode" is not a string
//   kMetaDataKey "meta_data_key" is missing or not a string
//   kIv          "iv" is missing, not a string, or not the base64 of 16 bytes
//   kChunkSize   "cipher_chunk_size" is not an unsigned 64-bit integer, or
//                too small for the text, a tag and one plain byte
//                (at most text_end + 17)
//   kTimestamp   "file_timestamp" is not an unsigned 64-bit integer
//   kExtra       "extra" is not a string
// Other members are ignored.
QVX_EXPORT HeaderDocument read_header_document(const char* data, std::size_t size);

}  // namespace quorvantix

#endif  // QUORVANTIX_HEADER_DOCUMENT_H_

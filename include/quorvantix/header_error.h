// HeaderError: why an encrypted file's header could not be made or read.
//
// Every failure of CtrHeader, CtrMacHeader, ChunkGeometry and
// read_header_document that is the library's own is a HeaderError. It is a
// std::runtime_error whose what() is the message the class has always given
// ("CtrMacHeader: iv size invalid"), so code that catches std::runtime_error
// sees no change; reason() tells the failures apart without reading the text.
// Errors of the JSON library that the header classes let through (a text
// that is not JSON, a member of the wrong JSON type) keep their own types.
#ifndef QUORVANTIX_HEADER_ERROR_H_
#define QUORVANTIX_HEADER_ERROR_H_

#include <stdexcept>
#include <string>

#include "quorvantix/export.h"
#include "quorvantix/kms_failure.h"

namespace quorvantix {

class QVX_EXPORT HeaderError : public std::runtime_error {
 public:
  enum class Reason {
    kBadMagic,     // the region does not start with the magic: not one of our files
    kHeaderSize,   // the region is too small for the header, or the text does not fit in it
    kDocument,     // the text is not JSON, or not a JSON object
    kMode,         // "mode" is not a string
    kMetaDataKey,  // "meta_data_key" is missing or not a string
    kIv,           // "iv" is missing, not a string, or not 16 bytes of base64
    kChunkSize,    // "cipher_chunk_size" is not an unsigned integer, or leaves no plain byte in a chunk
    kTimestamp,    // "file_timestamp" is not an unsigned integer
    kExtra,        // "extra" is not a string
    kCipherSize,   // the file's length fits no chunked file: too short, ends in a tag, beyond 2^63 - 1
    kPlainSize,    // the plaintext is empty, or its file would be longer than 2^63 - 1 bytes
    kKms,          // the KMS did not wrap or unwrap the data key
    kKeySize,      // the KMS returned a key of another size than the mode's
    kRandom,       // the random generator did not give a key or an IV
  };

  HeaderError(Reason reason, const std::string& what);
  // A failure of reason kKms, with why the KMS call failed.
  HeaderError(const std::string& what, KmsFailure kms_failure);
  ~HeaderError() override;
  HeaderError(const HeaderError&) = default;
  HeaderError& operator=(const HeaderError&) = default;

  Reason reason() const noexcept { return reason_; }
  // kms_failure says why the KMS did not wrap or unwrap the data key when
  // reason() is kKms (the same values KmsClient's reporting overloads give);
  // its kind is kNone for every other reason.
  const KmsFailure& kms_failure() const noexcept { return kms_failure_; }

 private:
  Reason reason_;
  KmsFailure kms_failure_;
};

// reason_name is a short lower-case name of |reason| ("bad magic", "iv",
// "chunk size", ...), for logs and for bindings that map reasons to names.
QVX_EXPORT const char* reason_name(HeaderError::Reason reason) noexcept;

}  // namespace quorvantix

#endif  // QUORVANTIX_HEADER_ERROR_H_

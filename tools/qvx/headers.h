// The header constructors that call the KMS, with their failures turned into
// qvx's exit codes by HeaderError::reason() and KmsFailure.
#ifndef QUORVANTIX_TOOLS_QVX_HEADERS_H_
#define QUORVANTIX_TOOLS_QVX_HEADERS_H_

#include <string>

#include "quorvantix/ctr.h"
#include "quorvantix/ctr_mac.h"
#include "tools/qvx/files.h"
#include "tools/qvx/kms.h"
#include "tools/qvx/raw_header.h"

namespace qvx {

// The headers of a new file. Throw qvx::Error: kUsage for a header that
// does not fit its region, the KMS's codes for a KMS failure.
CtrMacHeader new_chunked_header(const Kms& kms, unsigned bits, unsigned long header_size, unsigned long chunk_size,
                                unsigned long plain_size, const std::string& extra);
CtrHeader new_ctr_header(const Kms& kms, unsigned bits, unsigned long header_size, const std::string& extra);

// The headers of |file|, whose |raw| header passed check_region for
// |header_size|: the region is read (and allocated) only now.
CtrMacHeader read_chunked_header(const Kms& kms, const Input& file, const RawHeader& raw,
                                 unsigned long header_size);
CtrHeader read_ctr_header(const Kms& kms, const Input& file, const RawHeader& raw);

}  // namespace qvx

#endif  // QUORVANTIX_TOOLS_QVX_HEADERS_H_

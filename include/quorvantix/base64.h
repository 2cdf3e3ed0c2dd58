// Base64 (RFC 4648 section 4, standard alphabet with "=" fill) for binary
// values carried inside JSON documents.
#ifndef QUORVANTIX_BASE64_H_
#define QUORVANTIX_BASE64_H_

#include <string>
#include <vector>

#include "quorvantix/export.h"

// base64_encode returns the padded, single-line base64 text of |bytes|:
// 4 * ceil(n / 3) characters, empty for an empty input.
QVX_EXPORT std::string base64_encode(const std::vector<unsigned char>& bytes);

// base64_decode is lenient and never fails: it decodes the leading run of
// alphabet characters of |text| and ignores everything from the first "=" or
// other non-alphabet character on. A trailing group of 2 or 3 characters
// yields 1 or 2 bytes; a lone trailing character yields nothing. Callers that
// need a particular length check the size of the result.
QVX_EXPORT std::vector<unsigned char> base64_decode(const std::string& text);

#endif  // QUORVANTIX_BASE64_H_

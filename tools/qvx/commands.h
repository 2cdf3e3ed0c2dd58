// The qvx commands.
#ifndef QUORVANTIX_TOOLS_QVX_COMMANDS_H_
#define QUORVANTIX_TOOLS_QVX_COMMANDS_H_

#include <string>

#include "tools/qvx/files.h"
#include "tools/qvx/raw_header.h"
#include "tools/qvx/settings.h"

namespace qvx {

struct Common {
  KeyValues kms_flags;      // kms-host, kms-ca, region, keyring, key-name, credentials
  unsigned workers = 1;     // -j
  bool quiet = false;
  bool json = false;
  bool force = false;
  unsigned long header_size = 0;  // 0: the format's default
};

struct EncryptOptions {
  std::string format = "chunked";  // or "ctr"
  unsigned bits = 256;
  unsigned long chunk_size = 16ul << 20;
  std::string extra;
};

// checked_region_size is the header region a reader of |file| uses (its
// --header-size, or the format's default), checked against the file before
// any KMS call or allocation of its size. Throws qvx::Error.
unsigned long checked_region_size(const Common& common, const RawHeader& raw, const Input& file);

void encrypt(const Common& common, const EncryptOptions& options, const std::string& in, const std::string& out);
void decrypt(const Common& common, const std::string& in, const std::string& out);
void verify(const Common& common, const std::string& file);
void inspect(const Common& common, const std::string& file);

}  // namespace qvx

#endif  // QUORVANTIX_TOOLS_QVX_COMMANDS_H_

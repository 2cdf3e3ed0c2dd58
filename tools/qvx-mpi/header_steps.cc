/*
 * Builds headers for encrypted output and parses those of encrypted input, turning failures on the
 * way into qvx errors with exit codes. Writing goes through wrapping and parsing through
 * unwrapping; both run a header constructor that is given the KMS client and pass KMS failures to
 * the Kms object. The chunked reader checks the region's bytes before its constructor can reach
 * the KMS. A failed chunk is classed from its position and length alone.
 */
#include "tools/qvx-mpi/header_steps.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "quorvantix/header_document.h"
#include "quorvantix/header_error.h"
#include "tools/qvx/errors.h"

namespace qvx_mpi {
namespace {

using qvx::Error;
using qvx::Exit;

// The search for zero padding skips this many leading bytes, so a zero among them does not count
// as padding.
constexpr std::size_t kMagicSize = 16;

using Reason = quorvantix::HeaderError::Reason;

// wrapping runs a writing header constructor and explains a KMS failure.
template <class Make>
auto wrapping(const qvx::Kms& kms, Make make) {
  try {
    return make();
  } catch (const quorvantix::HeaderError& e) {
    // Only kKms is handed to the Kms object; any other reason reaches the caller through the
    // rethrow.
    if (e.reason() == Reason::kKms) kms.failed(e.kms_failure());
    throw;
  } catch (const nlohmann::json::exception&) {
    kms.sent_no_document();
  }
}

// unwrapping runs a parsing header constructor on |region| and explains a
// KMS failure; a document that is itself damaged keeps its own error.
template <class Make>
auto unwrapping(const qvx::Kms& kms, const std::vector<char>& region, Make make) {
  try {
    return make();
  } catch (const quorvantix::HeaderError& e) {
    if (e.reason() == Reason::kKms) kms.failed(e.kms_failure());
    throw;
  } catch (const nlohmann::json::exception&) {
    kms.sent_no_document();
  }
}

}  // namespace

CtrMacHeader new_chunked_header(const qvx::Kms& kms, const qvx::EncryptOptions& options, unsigned long header_size,
                                unsigned long plain_size) {
  // With a 4096-byte header, a chunk size of 4112 is refused and 4113 is accepted.
  if (options.chunk_size <= header_size + 16) {
    throw Error(Exit::kUsage, "--chunk-size must be larger than the header size + 16");
  }
  return wrapping(kms, [&] {
    return CtrMacHeader(options.bits == 128 ? "CTR-GMAC-128" : "CTR-GMAC-256", header_size, options.chunk_size,
                        plain_size, kms.client(), options.extra);
  });
}

CtrHeader new_ctr_header(const qvx::Kms& kms, const qvx::EncryptOptions& options, unsigned long header_size) {
  return wrapping(kms, [&] {
    return CtrHeader(options.bits == 128 ? CTR_128 : CTR_256, header_size, kms.client(), options.extra);
  });
}

CtrMacHeader read_chunked_header(const qvx::Kms& kms, const std::vector<char>& region, unsigned long file_size,
                                 const std::string& path) {
  // Without a zero byte after the first 16, the region shows no padding, so the header is taken to
  // run past it. A region of 16 bytes or fewer leaves nothing to search and is refused too; min
  // keeps the start inside the vector.
  if (std::find(region.begin() + std::min(region.size(), kMagicSize), region.end(), '\0') == region.end()) {
    throw Error(Exit::kWrongHeaderSize,
                path + " has a header longer than --header-size " + std::to_string(region.size()));
  }
  try {
    return unwrapping(kms, region,
                      [&] { return CtrMacHeader(region.data(), region.size(), file_size, kms.client()); });
  } catch (const Error&) {
    // A failure that is already a qvx error keeps its own exit code and is not reworded as a
    // damaged header.
    throw;
  } catch (const quorvantix::HeaderError& e) {
    if (e.reason() == Reason::kCipherSize) throw Error(Exit::kTruncated, path + " is truncated: it ends inside a chunk");
    throw Error(Exit::kNotOurs, path + " has a damaged header (" + e.what() + ")");
  }
}

CtrHeader read_ctr_header(const qvx::Kms& kms, const std::vector<char>& region, const std::string& path) {
  (void)path;
  return unwrapping(kms, region, [&] { return CtrHeader(region.data(), region.size(), kms.client()); });
}

void chunk_failure(const CtrMacHeader& h, const MpiFile& file, unsigned long id, unsigned long begin,
                   unsigned long end) {
  const std::string where =
      "chunk " + std::to_string(id) + " (bytes " + std::to_string(begin) + "-" + std::to_string(end) + ")";
  // Only a short last chunk that ends at the end of the file can be a truncation. With 3 chunks of
  // 1000 bytes and a file of 2400, chunk 2 at 2000-2400 qualifies, while a failure in chunk 1 is
  // reported as tampering.
  if (id + 1 == h.chunk_count && end - begin < h.cipher_chunk_size && end == file.size()) {
    throw Error(Exit::kTruncated, file.name() + " is truncated inside " + where + ", or that chunk was modified");
  }
  throw Error(Exit::kTampered, file.name() + ": " + where + " failed authentication: the file was modified or damaged");
}

}  // namespace qvx_mpi

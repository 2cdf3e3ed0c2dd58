/*
 * Builds the headers of new files and parses those of existing ones, both through library
 * constructors that are given the KMS client. Arguments that can be judged locally are checked
 * first, so a bad one costs no KMS call. The constructor then runs as a lambda inside writing() or
 * reading(), which turn its exceptions into qvx::Error. Two wrappers are needed because the same
 * reason means a usage mistake when writing but a damaged or cut-off file when reading.
 */
#include "tools/qvx/headers.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "quorvantix/header_error.h"
#include "tools/qvx/errors.h"

namespace qvx {
namespace {

using Reason = quorvantix::HeaderError::Reason;

// check_extra refuses, before any KMS call, an --extra that is not UTF-8 or
// that cannot fit in the region even with an empty wrapped key.
void check_extra(const std::string& extra, unsigned long header_size) {
  // Measures the text in its JSON form, quotes and escapes included: ab counts 4 and a single line
  // break also counts 4. It is dump() that rejects invalid UTF-8, not the conversion to json.
  std::size_t text = 0;
  try {
    text = nlohmann::json(extra).dump().size();
  } catch (const nlohmann::json::type_error&) {
    throw Error(Exit::kUsage, "--extra is not valid UTF-8");
  }
  if (text >= header_size) {
    throw Error(Exit::kUsage, "--extra does not fit in a header region of " + std::to_string(header_size) +
                                  " bytes");
  }
}

// Calls |make| once and returns its header. The return type is deduced from make() alone, so every
// other path has to end in a throw.
template <class Make>
auto writing(const Kms& kms, unsigned long header_size, Make make) {
  try {
    return make();
  } catch (const quorvantix::HeaderError& e) {
    switch (e.reason()) {
      case Reason::kKms:
        // Relies on kms.failed() not returning: there is no break, and control would run on into
        // the next case and blame the header size.
        kms.failed(e.kms_failure());
      case Reason::kHeaderSize:
        throw Error(Exit::kUsage, "the header does not fit in a header region of " + std::to_string(header_size) +
                                      " bytes: give a larger --header-size or a shorter --extra");
      case Reason::kChunkSize:
        throw Error(Exit::kUsage, "--chunk-size must be larger than the header size + 16");
      default:
        throw Error(Exit::kFailure, e.what());
    }
  } catch (const nlohmann::json::exception&) {
    // --extra was checked: what is left is the KMS's answer.
    kms.sent_no_document();
  }
}

template <class Make>
auto reading(const Kms& kms, const Input& file, const RawHeader& raw, Make make) {
  try {
    return make();
  } catch (const quorvantix::HeaderError& e) {
    switch (e.reason()) {
      case Reason::kKms:
        kms.failed(e.kms_failure());
      case Reason::kCipherSize:
        throw Error(Exit::kTruncated, file.name() + " is truncated: it ends inside a chunk");
      case Reason::kHeaderSize:
        throw Error(Exit::kWrongHeaderSize, file.name() + " has a header longer than its header region");
      case Reason::kKeySize:
        throw Error(Exit::kNotOurs, file.name() + ": damaged header: the KMS unwrapped a key of another size than " +
                                        raw.mode + " takes");
      case Reason::kRandom:
      case Reason::kPlainSize:
        throw Error(Exit::kFailure, e.what());
      default:
        // Takes every reason not named above, so one newly added to the library is reported as a
        // damaged header until it gets its own case.
        throw Error(Exit::kNotOurs, file.name() + ": damaged header: " + damage_text(e.reason()));
    }
  } catch (const nlohmann::json::exception&) {
    // The document passed read_header_document: what is left is the KMS's answer.
    kms.sent_no_document();
  }
}

}  // namespace

CtrMacHeader new_chunked_header(const Kms& kms, unsigned bits, unsigned long header_size, unsigned long chunk_size,
                                unsigned long plain_size, const std::string& extra) {
  check_extra(extra, header_size);
  // The region and a 16-byte tag share the first chunk, and at least one byte must be left over:
  // with a region of 4096, a chunk size of 4112 is refused and 4113 passes.
  if (chunk_size <= header_size + 16) {
    throw Error(Exit::kUsage, "--chunk-size must be larger than the header size + 16");
  }
  return writing(kms, header_size, [&] {
    // Any |bits| other than 128 selects the 256-bit mode, so the value has to be validated by the
    // caller.
    return CtrMacHeader(bits == 128 ? CTR_GMAC_128 : "CTR-GMAC-256", header_size, chunk_size, plain_size,
                        kms.client(), extra);
  });
}

CtrHeader new_ctr_header(const Kms& kms, unsigned bits, unsigned long header_size, const std::string& extra) {
  check_extra(extra, header_size);
  return writing(kms, header_size,
                 [&] { return CtrHeader(bits == 128 ? CTR_128 : CTR_256, header_size, kms.client(), extra); });
}

CtrMacHeader read_chunked_header(const Kms& kms, const Input& file, const RawHeader& raw,
                                 unsigned long header_size) {
  std::vector<char> region(header_size);
  file.read_at(region.data(), header_size, 0);
  return reading(kms, file, raw,
                 [&] { return CtrMacHeader(region.data(), header_size, file.size(), kms.client()); });
}

// Takes no region size, unlike read_chunked_header, because the parser gets only the header text:
// a text_end of 300 reads 301 bytes.
CtrHeader read_ctr_header(const Kms& kms, const Input& file, const RawHeader& raw) {
  // The text and its NUL are all the parser reads.
  std::vector<char> text(raw.text_end + 1);
  file.read_at(text.data(), text.size(), 0);
  return reading(kms, file, raw, [&] { return CtrHeader(text.data(), text.size(), kms.client()); });
}

}  // namespace qvx

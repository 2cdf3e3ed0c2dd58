#include "tools/qvx/raw_header.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "quorvantix/header_document.h"
#include "tools/qvx/errors.h"

namespace qvx {
namespace {

constexpr unsigned long kTagSize = 16;
constexpr unsigned long kMagicSize = 16;
// A zero run this long after the NUL is padding, not ciphertext.
constexpr unsigned long kEvidence = 16;

[[noreturn]] void damaged(const Input& file, const std::string& why) {
  throw Error(Exit::kNotOurs, file.name() + ": damaged header: " + why);
}

// first_nonzero scans |file| from |from| for a byte that is not zero, at
// most up to |limit|. Returns |limit| when there is none before it.
unsigned long first_nonzero(const Input& file, unsigned long from, unsigned long limit) {
  std::vector<unsigned char> block(64 << 10);
  for (unsigned long at = from; at < limit;) {
    const unsigned long n = file.read_at(block.data(), std::min<unsigned long>(block.size(), limit - at), at);
    if (n == 0) return at;
    const auto hit = std::find_if(block.begin(), block.begin() + static_cast<long>(n), [](unsigned char b) { return b; });
    if (hit != block.begin() + static_cast<long>(n)) return at + static_cast<unsigned long>(hit - block.begin());
    at += n;
  }
  return limit;
}

// text_bytes reads the start of |file| up to the NUL after the header text,
// at most |limit| bytes: the first 256 KiB at once, then doubling, so a
// large region given on the command line costs only its text.
std::vector<char> text_bytes(const Input& file, unsigned long limit) {
  std::vector<char> bytes;
  unsigned long searched = kMagicSize;
  for (unsigned long size = std::min(limit, kCtrHeaderSize);; size = std::min(limit, 2 * size)) {
    const unsigned long had = bytes.size();
    bytes.resize(size);
    if (file.read_at(bytes.data() + had, size - had, had) != size - had) {
      throw Error(Exit::kUnreadableInput, file.name() + " changed size while being read");
    }
    if (size > searched && std::memchr(bytes.data() + searched, '\0', size - searched) != nullptr) return bytes;
    searched = std::max(searched, size);
    if (size == limit) return bytes;
  }
}

// The value of [low, high] with the most trailing zero bits (there is one).
unsigned long roundest(unsigned long low, unsigned long high) {
  unsigned long best = low;
  for (unsigned long v = low; v <= high; ++v) {
    if (__builtin_ctzl(v | (1ul << 63)) > __builtin_ctzl(best | (1ul << 63))) best = v;
  }
  return best;
}

}  // namespace

RegionSize region_from_padding(unsigned long text_end, unsigned long first_nonzero, bool at_end, bool unbounded) {
  RegionSize r;
  const unsigned long padding_start = text_end + 1;
  if (unbounded) {
    r.why_not = "the zeros run on past any header region";
  } else if (first_nonzero - padding_start < kEvidence) {
    r.why_not = at_end ? "the file ends in the padding" : "the padding is not zero";
  } else {
    r.confirmed = true;
    r.high = first_nonzero;
    r.low = std::max(padding_start, first_nonzero - (kEvidence - 1));
    r.likely = roundest(r.low, r.high);
  }
  return r;
}

const char* damage_text(quorvantix::HeaderError::Reason reason) {
  using Reason = quorvantix::HeaderError::Reason;
  switch (reason) {
    case Reason::kBadMagic: return "no magic";
    case Reason::kHeaderSize: return "the text does not fit in the header region";
    case Reason::kDocument: return "the text is not a JSON object";
    case Reason::kMode: return "mode is not a string";
    case Reason::kMetaDataKey: return "meta_data_key is missing or not a string";
    case Reason::kIv: return "iv is missing or not the base64 text of 16 bytes";
    case Reason::kChunkSize: return "cipher_chunk_size is not an unsigned integer larger than the header text + 17";
    case Reason::kTimestamp: return "file_timestamp is not an unsigned 64-bit integer";
    case Reason::kExtra: return "extra is not a string";
    case Reason::kCipherSize: return "the file's length fits no chunked file";
    case Reason::kPlainSize: return "the plain size is invalid";
    case Reason::kKms: return "the KMS did not unwrap its key";
    case Reason::kKeySize: return "the key has another size than the mode takes";
    case Reason::kRandom: return "no random key";
  }
  return "unknown";
}

RawHeader read_raw_header(const Input& file, unsigned long region_hint) {
  const unsigned long limit = std::min(file.size(), std::max(kCtrHeaderSize, region_hint));
  const std::vector<char> region = text_bytes(file, limit);
  quorvantix::HeaderDocument doc;
  try {
    doc = quorvantix::read_header_document(region.data(), region.size());
  } catch (const quorvantix::HeaderError& e) {
    if (e.reason() == quorvantix::HeaderError::Reason::kBadMagic) {
      throw Error(Exit::kNotOurs, file.name() + " is not a qvx file (no header)");
    }
    // A text cut off by the end of what was read is no damage of its own.
    if (e.reason() != quorvantix::HeaderError::Reason::kDocument ||
        std::memchr(region.data(), '\0', region.size()) != nullptr) {
      damaged(file, damage_text(e.reason()));
    }
  }
  if (!doc.terminated) {
    if (limit == file.size()) damaged(file, "the file ends inside the header text");
    throw Error(Exit::kWrongHeaderSize, file.name() + ": the header text runs past " + std::to_string(limit) +
                                            " bytes: give the --header-size it was written with");
  }
  if (!doc.mode) damaged(file, "mode is missing");
  RawHeader raw;
  raw.text_end = doc.text_end;
  raw.mode = *doc.mode;
  raw.chunked = raw.mode.rfind("CTR-GMAC", 0) == 0;
  raw.meta_data_key = doc.meta_data_key;
  raw.cipher_chunk_size = doc.cipher_chunk_size.value_or(kDefaultChunkSize);
  if (raw.chunked && raw.cipher_chunk_size > kMaxChunkSize) {
    damaged(file, "cipher_chunk_size " + std::to_string(raw.cipher_chunk_size) + " is larger than " +
                      std::to_string(kMaxChunkSize) + ", the largest chunk qvx reads");
  }
  raw.file_timestamp = doc.file_timestamp;
  raw.extra = doc.extra;

  // The padding: scanned past what was read only as far as a region can go.
  const unsigned long scan_limit = std::min(file.size(), raw.text_end + 1 + kPaddingScanLimit + kEvidence);
  const unsigned long nonzero = first_nonzero(file, raw.text_end + 1, scan_limit);
  const bool at_end = nonzero == file.size();
  raw.region = region_from_padding(raw.text_end, nonzero, at_end, nonzero == scan_limit && !at_end);
  // A chunked file always has a chunk after its region: zeros to the end
  // mean a cut file, not a region.
  if (raw.chunked && at_end) raw.region = region_from_padding(raw.text_end, raw.text_end + 1, true, false);
  return raw;
}

void check_region(const RawHeader& raw, const Input& file, unsigned long header_size, bool given) {
  const std::string size_text = std::to_string(header_size);
  if (!raw.region.fits(header_size)) {
    throw Error(Exit::kWrongHeaderSize, file.name() + " was written with --header-size " +
                                            std::to_string(raw.region.likely) + ", not " + size_text);
  }
  if (raw.text_end + 1 > header_size) {
    throw Error(Exit::kWrongHeaderSize, file.name() + " has a header longer than --header-size " + size_text);
  }
  const unsigned long least = raw.chunked ? header_size + kTagSize + 1 : header_size;
  if (file.size() < least) {
    throw Error(Exit::kWrongHeaderSize, file.name() + " (" + std::to_string(file.size()) +
                                            " bytes) is too short for a header region of " + size_text + " bytes");
  }
  if (!raw.chunked) return;
  const unsigned long chunk = raw.cipher_chunk_size;
  if (chunk <= header_size + kTagSize) {
    if (given) {
      throw Error(Exit::kWrongHeaderSize, "--header-size " + size_text + " leaves no room in chunks of " +
                                              std::to_string(chunk) + " bytes");
    }
    damaged(file, "cipher_chunk_size " + std::to_string(chunk) + " leaves no room after a header region of " +
                      size_text + " bytes");
  }
}

bool ends_inside_a_chunk(const RawHeader& raw, unsigned long file_size) {
  const unsigned long last = file_size % raw.cipher_chunk_size;
  return last != 0 && last <= kTagSize;
}

}  // namespace qvx

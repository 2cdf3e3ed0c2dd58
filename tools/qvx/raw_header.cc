#include "tools/qvx/raw_header.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "quorvantix/base64.h"
#include "tools/qvx/errors.h"

namespace qvx {
namespace {

constexpr char kMagic[] = "V3llumS3alF0rmat";
constexpr std::size_t kMagicSize = 16;
constexpr unsigned long kTagSize = 16;
// A zero run this long after the NUL is padding, not ciphertext.
constexpr unsigned long kEvidence = 16;

struct TooDeep {};

[[noreturn]] void damaged(const Input& file, const std::string& why) {
  throw Error(Exit::kNotOurs, file.name() + ": damaged header: " + why);
}

// parse_bounded parses without ever building a value nested deeper than
// kMaxHeaderDepth, so nothing later recurses deeply over it.
nlohmann::json parse_bounded(const Input& file, const char* begin, const char* end) {
  try {
    return nlohmann::json::parse(begin, end, [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
      if (depth > kMaxHeaderDepth) throw TooDeep{};
      return true;
    });
  } catch (const TooDeep&) {
    damaged(file, "nested deeper than " + std::to_string(kMaxHeaderDepth) + " levels");
  } catch (const nlohmann::json::parse_error& e) {
    damaged(file, "the text is not JSON (at byte " + std::to_string(kMagicSize + e.byte) + ")");
  }
}

const nlohmann::json* member(const nlohmann::json& doc, const char* name) {
  const auto it = doc.find(name);
  return it == doc.end() ? nullptr : &*it;
}

std::string string_member(const Input& file, const nlohmann::json& doc, const char* name, bool required) {
  const nlohmann::json* value = member(doc, name);
  if (value == nullptr) {
    if (required) damaged(file, std::string(name) + " is missing");
    return {};
  }
  if (!value->is_string()) damaged(file, std::string(name) + " is not a string");
  return value->get<std::string>();
}

std::optional<std::uint64_t> count_member(const Input& file, const nlohmann::json& doc, const char* name) {
  const nlohmann::json* value = member(doc, name);
  if (value == nullptr) return std::nullopt;
  // Only an unsigned integer the JSON library holds exactly: no sign, no
  // fraction, no exponent beyond 64 bits.
  if (!value->is_number_unsigned()) damaged(file, std::string(name) + " is not an unsigned 64-bit integer");
  return value->get<std::uint64_t>();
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

RawHeader read_raw_header(const Input& file, unsigned long region_hint) {
  const unsigned long limit = std::min(file.size(), std::max(kCtrHeaderSize, region_hint));
  std::vector<char> region(limit);
  if (file.read_at(region.data(), limit, 0) != limit || limit < kMagicSize + 1 ||
      std::memcmp(region.data(), kMagic, kMagicSize) != 0) {
    throw Error(Exit::kNotOurs, file.name() + " is not a qvx file (no header)");
  }
  const char* text = region.data() + kMagicSize;
  const char* nul = static_cast<const char*>(std::memchr(text, '\0', limit - kMagicSize));
  if (nul == nullptr) {
    if (limit == file.size()) damaged(file, "the file ends inside the header text");
    throw Error(Exit::kWrongHeaderSize, file.name() + ": the header text runs past " + std::to_string(limit) +
                                            " bytes: give the --header-size it was written with");
  }
  RawHeader raw;
  raw.text_end = static_cast<unsigned long>(nul - region.data());
  {
    const nlohmann::json doc = parse_bounded(file, text, nul);
    if (!doc.is_object()) damaged(file, "the document is not a JSON object");
    raw.mode = string_member(file, doc, "mode", true);
    raw.chunked = raw.mode.rfind("CTR-GMAC", 0) == 0;
    string_member(file, doc, "meta_data_key", true);
    if (base64_decode(string_member(file, doc, "iv", true)).size() != 16) {
      damaged(file, "iv is not the base64 text of 16 bytes");
    }
    if (raw.chunked) {
      raw.cipher_chunk_size = count_member(file, doc, "cipher_chunk_size").value_or(kDefaultChunkSize);
      if (raw.cipher_chunk_size > kMaxChunkSize) {
        damaged(file, "cipher_chunk_size " + std::to_string(raw.cipher_chunk_size) + " is larger than " +
                          std::to_string(kMaxChunkSize) + ", the largest chunk qvx reads");
      }
    }
    raw.file_timestamp = count_member(file, doc, "file_timestamp");
    if (member(doc, "extra") != nullptr) raw.extra = string_member(file, doc, "extra", false);
  }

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

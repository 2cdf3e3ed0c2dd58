#include "quorvantix/header_document.h"

#include <nlohmann/json.hpp>

#include "aes_cpu/src/header_container.h"

namespace quorvantix {
namespace {

constexpr char kPrefix[] = "HeaderDocument: ";
using Reason = HeaderError::Reason;
using nlohmann::json;

// member is the member |name| of |document| if it has the JSON type that
// |has_type| accepts; none when it is absent; a HeaderError(|reason|,
// "<name> <complaint>") otherwise.
template <class HasType>
const json* member(const json& document, const char* name, HasType has_type, Reason reason,
                   const char* complaint) {
  const auto found = document.find(name);
  if (found == document.end()) return nullptr;
  if (!has_type(*found)) fail(reason, kPrefix, std::string(name) + " " + complaint);
  return &*found;
}

const json* string_member(const json& document, const char* name, Reason reason) {
  return member(document, name, [](const json& j) { return j.is_string(); }, reason, "is not a string");
}

const json* count_member(const json& document, const char* name, Reason reason) {
  return member(document, name, [](const json& j) { return j.is_number_unsigned(); }, reason, "is invalid");
}

}  // namespace

HeaderDocument read_header_document(const char* data, std::size_t size) {
  const HeaderText text = find_header_text(data, size, kPrefix);
  HeaderDocument result;
  result.terminated = text.terminated;
  result.text_end = kMagicSize + text.size;

  json document;
  try {
    document = json::parse(text.begin, text.begin + text.size);
  } catch (const json::exception& e) {  // parse_error, or out_of_range for 1e400
    fail(Reason::kDocument, kPrefix, std::string("text is not JSON: ") + e.what());
  }
  if (!document.is_object()) fail(Reason::kDocument, kPrefix, "document is not a JSON object");

  if (const json* mode = string_member(document, "mode", Reason::kMode)) {
    result.mode = mode->get<std::string>();
  }
  const json* key = string_member(document, "meta_data_key", Reason::kMetaDataKey);
  if (key == nullptr) fail(Reason::kMetaDataKey, kPrefix, "no meta_data_key in header");
  result.meta_data_key = key->get<std::string>();
  string_member(document, "iv", Reason::kIv);
  read_iv(document, result.iv.data(), kPrefix);
  if (const json* chunk = count_member(document, "cipher_chunk_size", Reason::kChunkSize)) {
    // The region holds the text and its NUL; a chunk holds the region, a tag
    // and at least one plain byte.
    const std::uint64_t value = chunk->get<std::uint64_t>();
    if (value <= result.text_end + 1 + 16) fail(Reason::kChunkSize, kPrefix, "cipher_chunk_size is invalid");
    result.cipher_chunk_size = value;
  }
  if (const json* timestamp = count_member(document, "file_timestamp", Reason::kTimestamp)) {
    result.file_timestamp = timestamp->get<std::uint64_t>();
  }
  if (const json* extra = string_member(document, "extra", Reason::kExtra)) {
    result.extra = extra->get<std::string>();
  }
  return result;
}

}  // namespace quorvantix

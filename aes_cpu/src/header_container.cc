/*
 * Builds and reads the header text and moves the data key and IV in and out of it. For a new
 * header, new_key_and_iv draws both, wrap_key turns the key into meta_data_key text, and
 * write_header copies out what header_text built. For an existing one, find_header_text bounds the
 * JSON, and the parsed document then serves unwrap_key, read_iv and read_count. Failures detected
 * here become HeaderErrors with the caller's prefix.
 */
#include "aes_cpu/src/header_container.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "quorvantix/base64.h"
#include "utils/src/kms_calls.h"

namespace quorvantix {

using Reason = HeaderError::Reason;

void fail(Reason reason, const char* prefix, const std::string& what) {
  throw HeaderError(reason, prefix + what);
}

std::string header_text(const nlohmann::json& document) {
  return std::string(CTR_MAGIC, kMagicSize) + document.dump(4);
}

// The caller provides text.size() + 1 bytes at |dst|; a 300-byte text returns 301.
std::uint64_t write_header(const std::string& text, char* dst) {
  std::memcpy(dst, text.data(), text.size());
  dst[text.size()] = '\0';
  return text.size() + 1;
}

HeaderText find_header_text(const char* data, std::size_t size, const char* prefix) {
  // The size test comes first, so memcmp never reads past a short region.
  if (size < kMagicSize || std::memcmp(data, CTR_MAGIC, kMagicSize) != 0) {
    fail(Reason::kBadMagic, prefix, "magic number does not match");
  }
  HeaderText text;
  text.begin = data + kMagicSize;
  const void* nul = std::memchr(text.begin, '\0', size - kMagicSize);
  text.terminated = nul != nullptr;
  // With a NUL at offset 316 of the region the size is 316 - 16 = 300; without one, a 4096-byte
  // region gives 4080.
  text.size = nul ? static_cast<const char*>(nul) - text.begin : size - kMagicSize;
  return text;
}

nlohmann::json parse_header_document(const char* data, std::size_t size, const char* prefix) {
  const HeaderText text = find_header_text(data, size, prefix);
  return nlohmann::json::parse(text.begin, text.begin + text.size);
}

void new_key_and_iv(unsigned char* key, std::size_t key_size, unsigned char* iv,
                    const char* prefix) {
  // Both calls are made, whatever the first one returned.
  const int key_ok = RAND_bytes(key, static_cast<int>(key_size));
  const int iv_ok = RAND_bytes(iv, 16);
  // RAND_bytes reports success only as 1 and may fail with -1, which a plain truth test would
  // accept.
  if (key_ok != 1 || iv_ok != 1) fail(Reason::kRandom, prefix, "fail to generate key or iv");
}

void wrap_key(const KmsClient& kms, const unsigned char* key, std::size_t key_size,
              std::string& meta_data_key, const char* prefix) {
  std::vector<unsigned char> clear(key, key + key_size);
  KmsFailure failure;
  const int wrapped = wrap_with_kms(kms, clear, meta_data_key, failure);
  // Wiped before the result is looked at, so the throw below leaves no clear copy behind.
  wipe(clear.data(), clear.size());
  if (wrapped == 0) throw HeaderError(std::string(prefix) + "fail to encrypt key with kms", std::move(failure));
}

void unwrap_key(const nlohmann::json& document, const KmsClient& kms, std::size_t key_size,
                unsigned char* key, const char* prefix) {
  const auto member = document.find("meta_data_key");
  if (member == document.end()) fail(Reason::kMetaDataKey, prefix, "no meta_data_key in header");
  std::vector<unsigned char> clear;
  KmsFailure failure;
  if (unwrap_with_kms(kms, member->get<std::string>(), clear, failure) == 0) {
    throw HeaderError(std::string(prefix) + "decrypt data key failed", std::move(failure));
  }
  // Checked before the copy, since |key| has room for key_size bytes only; a key of another length
  // is wiped and never reaches it.
  if (clear.size() != key_size) {
    const std::size_t got = clear.size();
    wipe(clear.data(), clear.size());
    fail(Reason::kKeySize, prefix, "key size invalid: " + std::to_string(got));
  }
  std::memcpy(key, clear.data(), key_size);
  wipe(clear.data(), clear.size());
}

void read_iv(const nlohmann::json& document, unsigned char* iv, const char* prefix) {
  const auto member = document.find("iv");
  if (member == document.end()) fail(Reason::kIv, prefix, "no iv in header");
  const std::vector<unsigned char> bytes = base64_decode(member->get<std::string>());
  if (bytes.size() != 16) fail(Reason::kIv, prefix, "iv size invalid");
  std::memcpy(iv, bytes.data(), 16);
}

void read_count(const nlohmann::json& document, const char* name, std::uint64_t& value,
                Reason reason, const char* prefix) {
  const auto member = document.find(name);
  if (member == document.end()) return;
  // Without this test get() would convert silently: -1 would become 2^64 - 1, and 1.5 would become
  // 1.
  if (member->is_number() && !member->is_number_unsigned()) {
    fail(reason, prefix, std::string(name) + " is invalid");
  }
  value = member->get<std::uint64_t>();
}

std::string iv_text(const unsigned char* iv) {
  return base64_encode(std::vector<unsigned char>(iv, iv + 16));
}

void wipe(void* p, std::size_t n) { OPENSSL_cleanse(p, n); }

std::uint64_t now_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // The integer division drops the fraction: 1999999999 ns gives 1.
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 1000000000);
}

}  // namespace quorvantix

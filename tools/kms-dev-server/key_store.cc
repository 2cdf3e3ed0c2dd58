/*
 * Keeps master keys in a map, loads and saves them as tab-separated text, and seals data keys
 * under them with AES-256-GCM. wrap writes the key's id into the blob header, and unwrap reads it
 * back to find the master key, so a caller needs just the blob to decrypt. Both feed the same
 * header bytes to the cipher as associated data, so the layout has to change in both together.
 * Failures in wrap and unwrap come back as an empty optional, while load, save and ensure throw.
 */
#include "tools/kms-dev-server/key_store.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "utils/src/handles.h"

namespace kms_dev {
namespace {

constexpr std::size_t kNonceSize = 12, kTagSize = 16, kMasterKeySize = 32;

using CipherCtx = quorvantix::UniquePtr<EVP_CIPHER_CTX>;

// Writes the length high byte first, so 300 becomes 0x01 0x2C. Two bytes hold lengths up to 65535.
void put_u16_string(Bytes& out, const std::string& s) {
  out.push_back(static_cast<unsigned char>(s.size() >> 8));
  out.push_back(static_cast<unsigned char>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

// Reads what put_u16_string wrote and moves |at| past it: from 0, the bytes 00 02 61 62 give "ab"
// and leave |at| at 4. Both bounds are tested before the bytes are touched, since the length comes
// from the client's blob.
bool take_u16_string(const Bytes& in, std::size_t& at, std::string& s) {
  if (at + 2 > in.size()) return false;
  const std::size_t n = in[at] << 8 | in[at + 1];
  at += 2;
  if (at + n > in.size()) return false;
  s.assign(in.begin() + at, in.begin() + at + n);
  at += n;
  return true;
}

std::string to_hex(const Bytes& b) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) s += {digits[c >> 4], digits[c & 15]};
  return s;
}

}  // namespace

std::string to_base64(const Bytes& bytes) {
  // Every 3 bytes, or part of them, become 4 characters, and the extra one is for the NUL that
  // EVP_EncodeBlock appends. 32 bytes need 44 + 1; the resize drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<Bytes> from_base64(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // At most two fill characters, and only at the end: EVP_DecodeBlock takes
  // more, and counts each as a zero byte.
  const std::size_t data_end = text.find('=');
  const std::size_t fill = data_end == std::string::npos ? 0 : text.size() - data_end;
  // "AA=A" has a fill of 2 by this count but is refused because 'A' follows the '='. Without any
  // '=' the search starts at the end and finds nothing.
  if (fill > 2 || text.find_first_not_of('=', data_end == std::string::npos ? text.size() : data_end) !=
                      std::string::npos) {
    return std::nullopt;
  }
  Bytes out(text.size() / 4 * 3 + 1);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock returns 3 bytes for each group of 4 and counts fill as data. "QUI=" yields 3,
  // and taking off its one fill character leaves the 2 real bytes.
  out.resize(static_cast<std::size_t>(n) - fill);
  return out;
}

void KeyStore::load(const std::string& path) {
  std::ifstream in(path);
  if (!in) return;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string ring, name, hex;
    // The last getline takes the rest of the line, so a trailing space or carriage return makes
    // the hex field too long and the line malformed.
    if (!std::getline(fields, ring, '\t') || !std::getline(fields, name, '\t') ||
        !std::getline(fields, hex) || hex.size() != 2 * kMasterKeySize) {
      throw std::runtime_error(path + ":" + std::to_string(number) + ": malformed key line");
    }
    Bytes key;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
      // std::stoi throws std::invalid_argument when a pair does not start with a number, such as
      // "zz"; that ends the load as well.
      key.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    // A later line for the same keyring and name replaces the earlier one.
    keys_[{ring, name}] = key;
  }
}

void KeyStore::save(const std::string& path) const {
  // The mask must be in place when the open creates the file. It belongs to the whole process, so
  // it is restored right after.
  const mode_t old_mask = umask(077);
  std::ofstream out(path, std::ios::trunc);
  umask(old_mask);
  if (!out) throw std::runtime_error("cannot write " + path);
  out << "# keyring\tkey name\tAES-256 master key (hex)\n";
  for (const auto& [id, key] : keys_) out << id.first << '\t' << id.second << '\t' << to_hex(key) << '\n';
}

// An existing key is left alone, because replacing it would make blobs already wrapped under it
// impossible to unwrap.
bool KeyStore::ensure(const KeyId& id) {
  if (contains(id)) return false;
  Bytes key(kMasterKeySize);
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    throw std::runtime_error("RAND_bytes failed");
  }
  keys_[id] = key;
  return true;
}

std::optional<std::string> KeyStore::wrap(const KeyId& id, const Bytes& plaintext) const {
  const auto key = keys_.find(id);
  if (key == keys_.end()) return std::nullopt;

  Bytes blob{0x01};
  put_u16_string(blob, id.first);
  put_u16_string(blob, id.second);
  // Taken before the nonce is appended, so the associated data is the header alone. For keyring
  // "dev" and key "app" it is 1 + 2 + 3 + 2 + 3 = 11 bytes; a 32-byte data key then gives a blob
  // of 11 + 12 + 32 + 16 = 71 bytes.
  const std::size_t aad_size = blob.size();
  Bytes nonce(kNonceSize);
  RAND_bytes(nonce.data(), static_cast<int>(nonce.size()));
  blob.insert(blob.end(), nonce.begin(), nonce.end());

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  Bytes sealed(plaintext.size() + kTagSize);
  // The order is fixed by GCM: key and nonce, then associated data (a null output marks it), then
  // plaintext, and the tag once Final has run. Ciphertext is as long as the plaintext, so the tag
  // goes at plaintext.size().
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->second.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, blob.data(), static_cast<int>(aad_size)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), sealed.data(), &n, plaintext.data(), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), sealed.data() + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, sealed.data() + plaintext.size()) != 1) {
    return std::nullopt;
  }
  blob.insert(blob.end(), sealed.begin(), sealed.end());
  return to_base64(blob);
}

std::optional<Bytes> KeyStore::unwrap(const std::string& text, std::string& error) const {
  // Set up front so that each early return carries this code. An unknown key overrides it, and
  // success clears it.
  error = "InvalidCiphertext";
  const std::optional<Bytes> blob = from_base64(text);
  if (!blob || blob->empty() || (*blob)[0] != 0x01) return std::nullopt;
  std::size_t at = 1;
  KeyId id;
  if (!take_u16_string(*blob, at, id.first) || !take_u16_string(*blob, at, id.second)) return std::nullopt;
  const std::size_t aad_size = at;
  // Keeps the sealed_size subtraction below from wrapping around. For the 71-byte blob it gives 71
  // - 11 - 12 - 16 = 32.
  if (blob->size() < at + kNonceSize + kTagSize) return std::nullopt;
  const auto key = keys_.find(id);
  if (key == keys_.end()) {
    error = "KeyNotFound";
    return std::nullopt;
  }
  const unsigned char* nonce = blob->data() + at;
  const unsigned char* sealed = nonce + kNonceSize;
  const std::size_t sealed_size = blob->size() - at - kNonceSize - kTagSize;
  // Copied because EVP_CIPHER_CTX_ctrl takes a non-const pointer and the blob is const.
  Bytes tag(sealed + sealed_size, sealed + sealed_size + kTagSize);

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  Bytes plaintext(sealed_size + 16);
  int n = 0, tail = 0;
  // The tag must be set before Final, which compares it. DecryptUpdate has already written
  // unverified bytes to |plaintext| by then, so they may be returned only if Final succeeds.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->second.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, blob->data(), static_cast<int>(aad_size)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plaintext.data(), &n, sealed, static_cast<int>(sealed_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plaintext.data() + n, &tail) != 1) {
    return std::nullopt;
  }
  plaintext.resize(static_cast<std::size_t>(n + tail));
  error.clear();
  return plaintext;
}

}  // namespace kms_dev

// Master keys of the development KMS, one per keyring and key name, and the
// wrapping of data keys under them with AES-256-GCM.
//
// A wrapped blob is base64 of
//   0x01 | u16 keyring length | keyring | u16 key name length | key name |
//   12-byte nonce | ciphertext | 16-byte tag
// with everything before the nonce authenticated as associated data, so the
// blob names its own key and any change to it is detected.
#ifndef QUORVANTIX_TOOLS_KMS_DEV_SERVER_KEY_STORE_H_
#define QUORVANTIX_TOOLS_KMS_DEV_SERVER_KEY_STORE_H_

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kms_dev {

using Bytes = std::vector<unsigned char>;
using KeyId = std::pair<std::string, std::string>;  // keyring, key name

class KeyStore {
 public:
  // load reads "KEYRING<TAB>KEY NAME<TAB>64 hex digits" lines; a missing file
  // is an empty store. Throws std::runtime_error on a malformed file.
  void load(const std::string& path);
  // save writes every key in that form, readable by the owner only.
  void save(const std::string& path) const;
  // ensure adds a random master key for |id| unless one exists; true if added.
  bool ensure(const KeyId& id);
  bool contains(const KeyId& id) const { return keys_.count(id) != 0; }

  // wrap returns the blob of |plaintext| under |id|'s key, or nothing when
  // there is no such key.
  std::optional<std::string> wrap(const KeyId& id, const Bytes& plaintext) const;
  // unwrap returns the data key of |blob|; |error| says why when it fails
  // ("KeyNotFound" or "InvalidCiphertext").
  std::optional<Bytes> unwrap(const std::string& blob, std::string& error) const;

 private:
  std::map<KeyId, Bytes> keys_;
};

std::string to_base64(const Bytes& bytes);
// from_base64 decodes strict, padded base64; nothing on malformed input.
std::optional<Bytes> from_base64(const std::string& text);

}  // namespace kms_dev

#endif  // QUORVANTIX_TOOLS_KMS_DEV_SERVER_KEY_STORE_H_

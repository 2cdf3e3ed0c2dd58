// The on-disk header of every encrypted file, shared by CtrHeader and
// CtrMacHeader:
//
//   offset 0        16 bytes  the magic "V3llumS3alF0rmat"
//   offset 16       L bytes   a JSON object, dump(4) form (members sorted)
//   offset 16 + L   1 byte    NUL
//   then up to the end of the header region: not written, ignored when read
//
// and the steps both header classes take with it: fresh keys, the KMS calls
// and the reading of the members they share. Failures are HeaderErrors whose
// messages carry the class's own prefix ("CtrHeader: ", "CtrMacHeader: ").
#ifndef QUORVANTIX_AES_CPU_SRC_HEADER_CONTAINER_H_
#define QUORVANTIX_AES_CPU_SRC_HEADER_CONTAINER_H_

#include <cstdint>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>

#include "quorvantix/header_error.h"
#include "quorvantix/kms_client.h"

namespace quorvantix {

constexpr char CTR_MAGIC[] = "V3llumS3alF0rmat";
constexpr std::size_t kMagicSize = 16;

// fail throws HeaderError(|reason|, prefix + what).
[[noreturn]] void fail(HeaderError::Reason reason, const char* prefix, const std::string& what);

// header_text is the magic followed by |document| in its dump(4) form.
std::string header_text(const nlohmann::json& document);
// write_header copies |text| and a NUL to |dst| and returns the count.
std::uint64_t write_header(const std::string& text, char* dst);

// HeaderText is the JSON text of a header region: the bytes after the magic
// up to the first NUL, or up to the end of the region when none comes.
struct HeaderText {
  const char* begin = nullptr;
  std::size_t size = 0;
  bool terminated = false;  // a NUL ends the text inside the region
};

// find_header_text checks the magic of the |size| bytes at |data| and finds
// the text after it. Never reads past |size|. Throws HeaderError(kBadMagic,
// prefix + "magic number does not match").
HeaderText find_header_text(const char* data, std::size_t size, const char* prefix);

// parse_header_document parses the text that find_header_text finds. The
// parser keeps its own stack, so a deeply nested text costs memory, never
// recursion. Throws what find_header_text throws and the JSON library's
// parse error.
nlohmann::json parse_header_document(const char* data, std::size_t size, const char* prefix);

// new_key_and_iv fills key_size bytes of |key| and 16 of |iv| from RAND_bytes.
void new_key_and_iv(unsigned char* key, std::size_t key_size, unsigned char* iv,
                    const char* prefix);
// wrap_key has the KMS wrap the key into |meta_data_key|.
void wrap_key(const KmsClient& kms, const unsigned char* key, std::size_t key_size,
              std::string& meta_data_key, const char* prefix);
// unwrap_key reads "meta_data_key" of |document|, has the KMS unwrap it and
// checks that it is |key_size| bytes long.
void unwrap_key(const nlohmann::json& document, const KmsClient& kms, std::size_t key_size,
                unsigned char* key, const char* prefix);
// read_iv reads the base64 "iv" of |document| into 16 bytes.
void read_iv(const nlohmann::json& document, unsigned char* iv, const char* prefix);

// read_member sets |value| from the member |name| of |document| when there
// is one, converted by the JSON library (whose type error passes through).
template <class T>
void read_member(const nlohmann::json& document, const char* name, T& value) {
  const auto member = document.find(name);
  if (member != document.end()) value = member->template get<T>();
}

// read_count sets |value| from the member |name| when there is one: an
// unsigned 64-bit integer is taken; any other number (a fraction, a
// negative, 2^64 or more, which the JSON library keeps as a double) throws
// HeaderError(|reason|, prefix + name + " is invalid"); a value that is not
// a number raises the JSON library's type error 302.
void read_count(const nlohmann::json& document, const char* name, std::uint64_t& value,
                HeaderError::Reason reason, const char* prefix);

// The base64 text of the 16 IV bytes.
std::string iv_text(const unsigned char* iv);

// wipe overwrites |n| bytes with zeros in a way the compiler keeps.
void wipe(void* p, std::size_t n);

// WipeIfThrown wipes |n| bytes at |p| when it is destroyed by an exception.
// A header constructor that throws runs no destructor, and by then it may
// hold a data key that the KMS unwrapped or that it drew itself.
class WipeIfThrown {
 public:
  WipeIfThrown(void* p, std::size_t n) : p_(p), n_(n), exceptions_(std::uncaught_exceptions()) {}
  ~WipeIfThrown() {
    if (std::uncaught_exceptions() > exceptions_) wipe(p_, n_);
  }
  WipeIfThrown(const WipeIfThrown&) = delete;
  WipeIfThrown& operator=(const WipeIfThrown&) = delete;

 private:
  void* p_;
  std::size_t n_;
  int exceptions_;
};

// now_seconds is the system clock in whole seconds since the Unix epoch.
std::uint64_t now_seconds();

}  // namespace quorvantix

#endif  // QUORVANTIX_AES_CPU_SRC_HEADER_CONTAINER_H_

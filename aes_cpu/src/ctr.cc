/*
 * Encrypts or decrypts a byte stream with AES in CTR mode, starting at a byte offset the caller
 * picks. Both classes hand their construction to open_stream, which allocates the context, turns
 * the mode into an OpenSSL cipher name and positions the keystream. Each update call then advances
 * that same context, so the pieces of a stream must be passed in order. Construction failures
 * throw, while update failures come back as 0.
 */
#include "quorvantix/ctr.h"

#include <stdexcept>

#include "aes_cpu/src/ctr_stream.h"

const std::string CTR_128 = "CTR-128";
const std::string CTR_256 = "CTR-256";

namespace quorvantix {
namespace {

// What tells the two stream classes apart: the OpenSSL direction and the names
// their messages use.
struct StreamKind {
  CtrDirection direction;
  const char* class_name;
  const char* init_call;
  const char* update_call;
};

constexpr StreamKind kEncrypterKind{CtrDirection::kEncrypt, "CtrEncrypter",
                                    "EVP_EncryptInit_ex2", "EVP_EncryptUpdate"};
constexpr StreamKind kDecrypterKind{CtrDirection::kDecrypt, "CtrDecrypter",
                                    "EVP_DecryptInit_ex2", "EVP_DecryptUpdate"};

// One space joins the two parts, so mode "CTR-192" gives "CtrEncrypter invalid mode CTR-192".
[[noreturn]] void fail(const StreamKind& kind, const std::string& what) {
  throw std::runtime_error(std::string(kind.class_name) + " " + what);
}

// open_stream runs the construction of a stream class. Whatever it acquired
// before a failure is owned by |ctx| and |cipher|, so the caller's members
// release it when the exception leaves the constructor.
void open_stream(const StreamKind& kind, const std::string& mode,
                 const unsigned char* key, const unsigned char* iv,
                 unsigned long offset, detail::EvpCipherCtxPtr& ctx,
                 detail::EvpCipherPtr& cipher) {
  ctx.reset(EVP_CIPHER_CTX_new());
  if (!ctx) fail(kind, "EVP_CIPHER_CTX_new fail");

  const char* cipher_name = nullptr;
  // The match is exact, so "ctr-256" is rejected. The choice also fixes how much is read at |key|,
  // 32 bytes for AES-256 and 16 for AES-128, and the caller must supply that many.
  if (mode == CTR_256) {
    cipher_name = "AES-256-CTR";
  } else if (mode == CTR_128) {
    cipher_name = "AES-128-CTR";
  } else {
    fail(kind, "invalid mode " + mode);
  }

  const Status positioned =
      position_ctr_stream(kind.direction, ctx.get(), cipher_name, key, iv, offset, cipher);
  if (!positioned.ok()) fail(kind, position_failure(positioned, kind.init_call, kind.update_call));
}

}  // namespace
}  // namespace quorvantix

using quorvantix::CtrDirection;

CtrEncrypter::CtrEncrypter(std::string mode, const unsigned char* key,
                           const unsigned char* iv, unsigned long offset) {
  quorvantix::open_stream(quorvantix::kEncrypterKind, mode, key, iv, offset,
                          ctx, cipher);
}

CtrEncrypter::~CtrEncrypter() = default;

int CtrEncrypter::encrypt_update(unsigned char* in, unsigned long len,
                                 unsigned char* out) {
  // The position lives in |ctx| alone: after a start at offset 0, calls of 100 and 50 bytes cover
  // offsets 0 to 149.
  return quorvantix::ctr_stream_update(CtrDirection::kEncrypt, ctx.get(), in,
                                       len, out)
             ? 1
             : 0;
}

CtrDecrypter::CtrDecrypter(std::string mode, const unsigned char* key,
                           const unsigned char* iv, unsigned long offset) {
  quorvantix::open_stream(quorvantix::kDecrypterKind, mode, key, iv, offset,
                          ctx, cipher);
}

CtrDecrypter::~CtrDecrypter() = default;

int CtrDecrypter::decrypt_update(unsigned char* in, unsigned long len,
                                 unsigned char* out) {
  // A result of 1 means only that the bytes were processed. CTR carries no tag, so a wrong key or
  // altered input is not reported here.
  return quorvantix::ctr_stream_update(CtrDirection::kDecrypt, ctx.get(), in,
                                       len, out)
             ? 1
             : 0;
}

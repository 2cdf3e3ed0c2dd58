// CtrMacEncrypter and CtrMacDecrypter: one chunk of the chunked format per
// call, AES-CTR over the whole file's plain offsets plus a GMAC tag per chunk.
#include <glog/logging.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <mutex>
#include <stdexcept>

#include "aes_cpu/src/ctr_stream.h"
#include "aes_cpu/src/engine/engine.h"
#include "aes_cpu/src/engine/tier.h"
#include "aes_cpu/src/mac_fault_injection.h"
#include "quorvantix/ctr_mac.h"
#include "utils/src/counter_block.h"
#include "utils/src/fault_counter.h"
#include "utils/src/handles.h"

namespace quorvantix {
namespace {

constexpr unsigned long kTagSize = 16;
// The GMAC of a chunk being written is fed slice by slice right after the
// CTR pass over the slice, while the ciphertext is still in cache.
constexpr unsigned long kMacSlice = 256 << 10;

FaultCounter injected_mac_failures[2];

// What tells the two chunk classes apart.
struct ChunkKind {
  const char* class_name;        // in exceptions: "CtrMacEncrypter: ..."
  CtrDirection direction;
  const char* ctr_warning;       // the CTR pass failed
  const char* mac_warning_stem;  // "<stem> EVP_MAC_fetch fail", ...
  const char* mac_fetch_warning;
};

constexpr ChunkKind kEncrypterKind{"CtrMacEncrypter", CtrDirection::kEncrypt,
                                   "CtrMacEncrypter::ctr_encrypt EVP_EncryptUpdate fail",
                                   "CtrMacEncrypter::generate_mac",
                                   "CtrMacEncrypter::generate_mac EVP_MAC_fetch fail"};
constexpr ChunkKind kDecrypterKind{"CtrMacDecrypter", CtrDirection::kDecrypt,
                                   "CtrMacDecrypter::ctr_decrypt EVP_DecryptUpdate fail",
                                   "CtrMacDecrypter::verify_mac",
                                   "CtrMacDEcrypter::verify_mac EVP_MAC_fetch fail"};

// Records go to standard output unless the application set up glog itself.
void init_logging_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!google::IsGoogleLoggingInitialized()) {
      google::InitGoogleLogging("quorvantix");
      FLAGS_logtostdout = true;
    }
  });
}

[[noreturn]] void fail(const ChunkKind& kind, const char* what) {
  throw std::runtime_error(std::string(kind.class_name) + ": " + what);
}

// open_stream positions a new context at plain offset |offset| of the
// header's stream. Both classes name the encrypt calls in their messages.
void open_stream(const ChunkKind& kind, const CtrMacHeader& header, unsigned long offset,
                 detail::EvpCipherCtxPtr& ctx, detail::EvpCipherPtr& cipher) {
  ctx.reset(EVP_CIPHER_CTX_new());
  if (!ctx) fail(kind, "EVP_CIPHER_CTX_new fail");
  const Status positioned = position_ctr_stream(kind.direction, ctx.get(), header.cipher_name.c_str(),
                                                 header.key, header.iv, offset, cipher);
  if (!positioned.ok()) {
    fail(kind, position_failure(positioned, "EVP_EncryptInit_ex2", "EVP_EncryptUpdate").c_str());
  }
}

// gmac_iv is the counter block the CTR stream holds at plain offset |offset|:
// (IV + ceil(offset / 16)) mod 2^128, the GMAC IV of a chunk starting there.
void gmac_iv(const unsigned char* iv, std::uint64_t offset, unsigned char* out) {
  add_to_counter_block(iv, offset / kAesBlockSize + (offset % kAesBlockSize != 0), out);
}

// Gmac computes one chunk's tag; each failing step logs its warning.
class Gmac {
 public:
  Gmac(const ChunkKind& kind, const CtrMacHeader& header, const unsigned char* iv) : kind_(kind) {
    if (!take_mac_failure(MacStep::kFetch)) {
      mac_.reset(EVP_MAC_fetch(/*libctx=*/nullptr, "GMAC", /*properties=*/nullptr));
    }
    if (!mac_) {
      warn(kind.mac_fetch_warning);
      return;
    }
    ctx_.reset(EVP_MAC_CTX_new(mac_.get()));
    if (!ctx_) {
      warn_step("EVP_MAC_CTX_new");
      return;
    }
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER,
                                         const_cast<char*>(header.mac_cipher_name.c_str()), 0),
        OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_IV, const_cast<unsigned char*>(iv),
                                          kAesBlockSize),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_MAC_init(ctx_.get(), header.key, header.key_size, params) != 1) {
      warn_step("EVP_MAC_init");
      return;
    }
    ok_ = true;
  }

  bool update(const unsigned char* data, std::size_t len) {
    if (ok_ && EVP_MAC_update(ctx_.get(), data, len) != 1) warn_step("EVP_MAC_update");
    return ok_;
  }

  bool final(unsigned char* tag) {
    std::size_t written = 0;
    if (ok_ && (take_mac_failure(MacStep::kFinal) ||
                EVP_MAC_final(ctx_.get(), tag, &written, kTagSize) != 1)) {
      warn_step("EVP_MAC_final");
    }
    return ok_;
  }

  bool ok() const { return ok_; }

 private:
  void warn(const char* text) {
    LOG(WARNING) << text;
    ok_ = false;
  }
  void warn_step(const char* step) {
    LOG(WARNING) << kind_.mac_warning_stem << " " << step << " fail";
    ok_ = false;
  }

  const ChunkKind& kind_;
  UniquePtr<EVP_MAC> mac_;
  UniquePtr<EVP_MAC_CTX> ctx_;
  bool ok_ = false;
};

bool ctr_pass(const ChunkKind& kind, EVP_CIPHER_CTX* ctx, unsigned char* in, unsigned long len,
              unsigned char* out) {
  if (ctr_stream_update(kind.direction, ctx, in, len, out)) return true;
  LOG(WARNING) << kind.ctr_warning;
  return false;
}

// rollback puts the stream back at plain offset |offset|, inside its
// keystream block too: OpenSSL 3 exposes no provider cipher's partial block,
// so the context is positioned afresh, as a constructor does.
void rollback(const ChunkKind& kind, EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher,
              const CtrMacHeader& header, std::uint64_t offset) {
  if (!reposition_ctr_stream(kind.direction, ctx, cipher, header.key, header.iv, offset).ok()) {
    LOG(WARNING) << kind.class_name << ": the stream could not be restored";
  }
}

// ---- The CPU engine's path ----------------------------------------------------
// An object whose tier has engine functions keeps its stream position in
// stream_offset alone; its EVP context stays where the constructor put it.

// chunk_tier is the tier for a new chunk object. When the process fell back
// below a tier the CPU has, the reason is logged once.
detail::EngineTier chunk_tier() {
  const engine::TierChoice& choice = engine::process_tier();
  if (!choice.fallback_reason.empty()) {
    static std::once_flag once;
    std::call_once(once, [&] { LOG(WARNING) << choice.fallback_reason; });
  }
  return engine::active_tier();
}

// engine_mac_step hands out the test hook's injected failures at the points
// where the EVP path fetches and finalises its MAC, with the same warnings.
bool engine_mac_step(const ChunkKind& kind, MacStep step) {
  if (!take_mac_failure(step)) return true;
  if (step == MacStep::kFetch) {
    LOG(WARNING) << kind.mac_fetch_warning;
  } else {
    LOG(WARNING) << kind.mac_warning_stem << " EVP_MAC_final fail";
  }
  return false;
}

bool engine_gmac(const ChunkKind& kind, const engine::TierFunctions& tier, const CtrMacHeader& header,
                 const unsigned char* nonce, const unsigned char* data, unsigned long len, unsigned char* tag) {
  if (!engine_mac_step(kind, MacStep::kFetch)) return false;
  engine::ChunkCipher(tier, header.key, static_cast<unsigned>(header.key_size)).gmac(nonce, data, len, tag);
  return engine_mac_step(kind, MacStep::kFinal);
}

bool tag_matches(const unsigned char* computed, const unsigned char* tag) {
  if (CRYPTO_memcmp(computed, tag, kTagSize) == 0) return true;
  LOG(WARNING) << "CtrMacDecrypter::verify_mac mac tag is invalid";
  return false;
}

// engine_decrypt_in_place decrypts a stored chunk over itself in one pass
// that hashes each ciphertext block before it overwrites it. A tag that
// does not match is followed by a second pass of the same keystream, which
// puts the ciphertext back: the buffer then holds what the caller gave.
bool engine_decrypt_in_place(const engine::TierFunctions& tier, const CtrMacHeader& header,
                             std::uint64_t offset, const unsigned char* nonce, unsigned char* chunk,
                             unsigned long cipher_bytes) {
  if (!engine_mac_step(kDecrypterKind, MacStep::kFetch)) return false;
  const engine::ChunkCipher cipher(tier, header.key, static_cast<unsigned>(header.key_size));
  const engine::StreamPosition at{header.iv, offset};
  unsigned char computed[kTagSize];
  cipher.decrypt_and_tag(at, nonce, chunk, cipher_bytes, chunk, computed);
  if (engine_mac_step(kDecrypterKind, MacStep::kFinal) && tag_matches(computed, chunk + cipher_bytes)) {
    return true;
  }
  cipher.ctr(at, chunk, cipher_bytes, chunk);
  return false;
}

}  // namespace

void inject_mac_failure(MacStep step) { injected_mac_failures[static_cast<int>(step)].add(); }

bool take_mac_failure(MacStep step) { return injected_mac_failures[static_cast<int>(step)].take(); }

}  // namespace quorvantix

using quorvantix::kDecrypterKind;
using quorvantix::kEncrypterKind;

CtrMacEncrypter::CtrMacEncrypter(const CtrMacHeader& header_, unsigned long start)
    : header(header_) {
  quorvantix::init_logging_once();
  if (!header.valid_plain_start_offset(start)) quorvantix::fail(kEncrypterKind, "invalid start offset");
  unsigned long id = 0;
  header.plain_chunk_id(start, id);
  chunk_id = id;
  stream_offset = start;
  quorvantix::open_stream(kEncrypterKind, header, start, ctx, cipher);
  tier = quorvantix::chunk_tier();
}

CtrMacEncrypter::~CtrMacEncrypter() = default;

int CtrMacEncrypter::next_plain_chunk(unsigned long& begin, unsigned long& end) {
  return header.plain_chunk_range(chunk_id, begin, end);
}

int CtrMacEncrypter::next_cipher_chunk(unsigned long& begin, unsigned long& end) {
  return header.cipher_chunk_range(chunk_id, begin, end);
}

int CtrMacEncrypter::ctr_encrypt(unsigned char* in, unsigned long len, unsigned char* out) {
  if (const auto* engine = quorvantix::engine::tier_functions(tier)) {
    quorvantix::engine::ChunkCipher(*engine, header.key, static_cast<unsigned>(header.key_size))
        .ctr({header.iv, stream_offset}, in, len, out);
  } else if (!quorvantix::ctr_pass(kEncrypterKind, ctx.get(), in, len, out)) {
    return 0;
  }
  stream_offset += len;
  return 1;
}

int CtrMacEncrypter::generate_mac(const unsigned char* data, unsigned long len, unsigned char* tag) {
  if (const auto* engine = quorvantix::engine::tier_functions(tier)) {
    return quorvantix::engine_gmac(kEncrypterKind, *engine, header, chunk_iv, data, len, tag) ? 1 : 0;
  }
  quorvantix::Gmac gmac(kEncrypterKind, header, chunk_iv);
  return gmac.update(data, len) && gmac.final(tag) ? 1 : 0;
}

int CtrMacEncrypter::encrypt_chunk_update(unsigned char* in, unsigned long len, unsigned char* out,
                                          unsigned long* out_len) {
  unsigned long begin = 0, end = 0;
  next_plain_chunk(begin, end);
  if (begin == header.plain_total_size || len > end - begin) return 0;

  const std::uint64_t chunk_start = stream_offset;
  quorvantix::gmac_iv(header.iv, chunk_start, chunk_iv);
  if (const auto* engine = quorvantix::engine::tier_functions(tier)) {
    // One pass encrypts and hashes; on a failure the stream has not moved.
    using quorvantix::MacStep;
    if (!quorvantix::engine_mac_step(kEncrypterKind, MacStep::kFetch)) return 0;
    quorvantix::engine::ChunkCipher(*engine, header.key, static_cast<unsigned>(header.key_size))
        .encrypt_and_tag({header.iv, chunk_start}, chunk_iv, in, len, out, out + len);
    if (!quorvantix::engine_mac_step(kEncrypterKind, MacStep::kFinal)) return 0;
    stream_offset = chunk_start + len;
    *out_len = len + quorvantix::kTagSize;
    ++chunk_id;
    return 1;
  }
  quorvantix::Gmac gmac(kEncrypterKind, header, chunk_iv);
  bool ok = gmac.ok();
  for (unsigned long done = 0; ok && done < len;) {
    const unsigned long slice = std::min(quorvantix::kMacSlice, len - done);
    ok = quorvantix::ctr_pass(kEncrypterKind, ctx.get(), in + done, slice, out + done) &&
         gmac.update(out + done, slice);
    done += slice;
  }
  ok = ok && gmac.final(out + len);
  if (!ok) {
    quorvantix::rollback(kEncrypterKind, ctx.get(), cipher.get(), header, chunk_start);
    return 0;
  }
  stream_offset = chunk_start + len;
  *out_len = len + quorvantix::kTagSize;
  ++chunk_id;
  return 1;
}

CtrMacDecrypter::CtrMacDecrypter(const CtrMacHeader& header_, unsigned long start)
    : header(header_) {
  quorvantix::init_logging_once();
  if (!header.valid_cipher_start_offset(start)) quorvantix::fail(kDecrypterKind, "invalid start offset");
  unsigned long id = 0, plain_start = 0;
  header.cipher_chunk_id(start, id);
  header.plain_start_offset(id, plain_start);
  chunk_id = id;
  stream_offset = plain_start;
  quorvantix::open_stream(kDecrypterKind, header, plain_start, ctx, cipher);
  tier = quorvantix::chunk_tier();
}

CtrMacDecrypter::~CtrMacDecrypter() = default;

int CtrMacDecrypter::next_plain_chunk(unsigned long& begin, unsigned long& end) {
  return header.plain_chunk_range(chunk_id, begin, end);
}

int CtrMacDecrypter::next_cipher_chunk(unsigned long& begin, unsigned long& end) {
  return header.cipher_chunk_range(chunk_id, begin, end);
}

int CtrMacDecrypter::ctr_decrypt(unsigned char* in, unsigned long len, unsigned char* out) {
  if (const auto* engine = quorvantix::engine::tier_functions(tier)) {
    quorvantix::engine::ChunkCipher(*engine, header.key, static_cast<unsigned>(header.key_size))
        .ctr({header.iv, stream_offset}, in, len, out);
  } else if (!quorvantix::ctr_pass(kDecrypterKind, ctx.get(), in, len, out)) {
    return 0;
  }
  stream_offset += len;
  return 1;
}

int CtrMacDecrypter::verify_mac(const unsigned char* data, unsigned long len, const unsigned char* tag) {
  unsigned char computed[quorvantix::kTagSize];
  if (const auto* engine = quorvantix::engine::tier_functions(tier)) {
    if (!quorvantix::engine_gmac(kDecrypterKind, *engine, header, chunk_iv, data, len, computed)) return 0;
  } else {
    quorvantix::Gmac gmac(kDecrypterKind, header, chunk_iv);
    if (!gmac.update(data, len) || !gmac.final(computed)) return 0;
  }
  return quorvantix::tag_matches(computed, tag) ? 1 : 0;
}

int CtrMacDecrypter::decrypt_chunk_update(unsigned char* in, unsigned long len, unsigned char* out,
                                          unsigned long* out_len) {
  unsigned long begin = 0, end = 0;
  next_cipher_chunk(begin, end);
  if (begin == header.cipher_total_size || len > end - begin) return 0;
  if (len < quorvantix::kTagSize) return 0;  // no room for a tag
  const unsigned long cipher_bytes = len - quorvantix::kTagSize;

  const std::uint64_t chunk_start = stream_offset;
  quorvantix::gmac_iv(header.iv, chunk_start, chunk_iv);
  const auto* engine = quorvantix::engine::tier_functions(tier);
  if (engine != nullptr && in == out) {
    if (!quorvantix::engine_decrypt_in_place(*engine, header, chunk_start, chunk_iv, in, cipher_bytes)) return 0;
    stream_offset = chunk_start + cipher_bytes;
    *out_len = cipher_bytes;
    ++chunk_id;
    return 1;
  }
  // Out of place, nothing reaches |out| unless the tag matches.
  if (!verify_mac(in, cipher_bytes, in + cipher_bytes)) return 0;
  if (!ctr_decrypt(in, cipher_bytes, out)) {
    quorvantix::rollback(kDecrypterKind, ctx.get(), cipher.get(), header, chunk_start);
    stream_offset = chunk_start;
    return 0;
  }
  *out_len = cipher_bytes;
  ++chunk_id;
  return 1;
}

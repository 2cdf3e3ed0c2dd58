/*
 * Turns a shared header into one flat run of bytes for a broadcast, and back. One field list per
 * header type serves both directions: pack walks it with a Writer that appends, unpack with a
 * Reader that copies out at a moving offset. Integers keep the host's byte order and no field
 * carries a tag, so sender and receiver need the same list and the same byte order.
 */
#include "tools/qvx-mpi/shared_key.h"

#include <openssl/crypto.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace qvx_mpi {
namespace {

// Writer and Reader walk the same field lists (fields() below), so a header
// is read back exactly as it was written.
class Writer {
 public:
  Writer(SecretBytes& out, bool with_key) : out_(out), with_key_(with_key) { out_.resize(0); }
  void operator()(const std::uint64_t& v) { out_.append(&v, sizeof v); }
  void operator()(const std::string& s) {
    (*this)(static_cast<std::uint64_t>(s.size()));
    // The 64-bit length goes first, so "ab" takes 8 + 2 = 10 bytes.
    out_.append(s.data(), s.size());
  }
  template <std::size_t N>
  void operator()(const unsigned char (&bytes)[N]) {
    out_.append(bytes, N);
  }
  // key marks the key bytes, which go as zeros without |with_key|.
  void key(const unsigned char (&bytes)[32]) {
    // Zeros keep the layout the same length, so Reader needs no flag to tell the two cases apart.
    static const unsigned char kZeros[32] = {};
    out_.append(with_key_ ? bytes : kZeros, 32);
  }

 private:
  SecretBytes& out_;
  bool with_key_;
};

class Reader {
 public:
  explicit Reader(const SecretBytes& in) : in_(in) {}
  void operator()(std::uint64_t& v) { take(&v, sizeof v); }
  void operator()(std::string& s) {
    std::uint64_t n = 0;
    (*this)(n);
    // at_ never passes the size, so this subtraction cannot wrap, while at_ + n could for a huge
    // damaged length.
    if (n > in_.size() - at_) throw std::runtime_error("broadcast header is damaged");
    s.assign(reinterpret_cast<const char*>(in_.data() + at_), n);
    at_ += n;
  }
  template <std::size_t N>
  void operator()(unsigned char (&bytes)[N]) {
    take(bytes, N);
  }
  void key(unsigned char (&bytes)[32]) { take(bytes, 32); }

 private:
  void take(void* p, std::size_t n) {
    if (n > in_.size() - at_) throw std::runtime_error("broadcast header is damaged");
    std::memcpy(p, in_.data() + at_, n);
    at_ += n;
  }
  const SecretBytes& in_;
  std::size_t at_ = 0;
};

// The order of these calls is the byte layout. Shared is const when packing and mutable when
// unpacking, which selects the matching overloads of the walker.
template <class Walk, class Shared>
void fields(Walk& walk, Shared& shared) {
  auto& h = shared.header;
  walk(shared.wrapped_key);
  walk(h.mode);
  walk(h.cipher_name);
  walk(h.mac_cipher_name);
  walk(h.header_size);
  walk(h.cipher_chunk_size);
  walk(h.plain_chunk_size);
  walk(h.file_timestamp);
  walk(h.cipher_total_size);
  walk(h.plain_total_size);
  walk(h.chunk_count);
  walk.key(h.key);
  walk(h.key_size);
  walk(h.iv);
  walk(h.extra);
}

template <class Walk, class Shared>
void stream_fields(Walk& walk, Shared& shared) {
  auto& k = shared.header;
  walk(shared.wrapped_key);
  walk(k.mode);
  walk.key(k.key);
  walk(k.key_size);
  walk(k.iv);
}

}  // namespace

SecretBytes::~SecretBytes() { resize(0); }

// Unlike a vector's resize, this keeps nothing: all |n| bytes are zero afterwards.
void SecretBytes::resize(std::size_t n) {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.assign(n, 0);
}

void SecretBytes::append(const void* p, std::size_t n) {
  // Grow by a wiped copy, so no reallocation leaves key bytes behind.
  std::vector<unsigned char> grown(bytes_.size() + n);
  if (!bytes_.empty()) std::memcpy(grown.data(), bytes_.data(), bytes_.size());
  std::memcpy(grown.data() + bytes_.size(), p, n);
  // The old bytes are wiped only after they were copied; the swap then hands over the grown
  // buffer.
  resize(0);
  bytes_.swap(grown);
}

StreamKey::~StreamKey() {
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(iv, sizeof iv);
}

void pack(const SharedHeader<CtrMacHeader>& shared, bool with_key, SecretBytes& out) {
  Writer w(out, with_key);
  fields(w, shared);
}

void unpack(const SecretBytes& in, SharedHeader<CtrMacHeader>& shared) {
  Reader r(in);
  fields(r, shared);
}

void pack(const SharedHeader<StreamKey>& shared, bool with_key, SecretBytes& out) {
  Writer w(out, with_key);
  stream_fields(w, shared);
}

void unpack(const SecretBytes& in, SharedHeader<StreamKey>& shared) {
  Reader r(in);
  stream_fields(r, shared);
}

}  // namespace qvx_mpi

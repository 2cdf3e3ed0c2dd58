// The key work of a job. By default rank 0 makes the one KMS request (wrap
// on encrypt, unwrap on decrypt) and broadcasts the header, data key
// included, to the other ranks; with --kms-per-rank it broadcasts only the
// header region, and every rank has the KMS unwrap the key itself, so that
// the key never crosses the interconnect. Every buffer that held a key is
// wiped before it is freed.
#ifndef QUORVANTIX_TOOLS_QVX_MPI_SHARED_KEY_H_
#define QUORVANTIX_TOOLS_QVX_MPI_SHARED_KEY_H_

#include <mpi.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quorvantix/ctr_mac.h"

namespace qvx_mpi {

// SecretBytes is a byte buffer that is wiped when it is destroyed.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t n) : bytes_(n) {}
  ~SecretBytes();
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  unsigned char* data() { return bytes_.data(); }
  const unsigned char* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  void resize(std::size_t n);  // wipes the old contents first
  void append(const void* p, std::size_t n);

 private:
  std::vector<unsigned char> bytes_;
};

// StreamKey is what a rank needs for its share of a plain CTR file.
struct StreamKey {
  std::string mode;
  unsigned char key[32] = {};
  std::uint64_t key_size = 32;
  unsigned char iv[16] = {};
  ~StreamKey();
};

// SharedHeader is what rank 0 sends: the header (with the key, or with the
// key left out for --kms-per-rank) and the wrapped key it came from.
template <class Header>
struct SharedHeader {
  Header header;
  std::string wrapped_key;  // the header's meta_data_key text
};

// pack and unpack carry a shared header as bytes; without |with_key| the
// key bytes go as zeros.
void pack(const SharedHeader<CtrMacHeader>& shared, bool with_key, SecretBytes& out);
void unpack(const SecretBytes& in, SharedHeader<CtrMacHeader>& shared);
void pack(const SharedHeader<StreamKey>& shared, bool with_key, SecretBytes& out);
void unpack(const SecretBytes& in, SharedHeader<StreamKey>& shared);

// broadcast is collective: the bytes of |buffer| on rank |root| reach every
// rank. Buffer is SecretBytes, std::string or std::vector<char>.
template <class Buffer>
void broadcast(MPI_Comm comm, int root, Buffer& buffer) {
  unsigned long n = buffer.size();
  MPI_Bcast(&n, 1, MPI_UNSIGNED_LONG, root, comm);
  int rank = 0;
  MPI_Comm_rank(comm, &rank);
  if (rank != root) buffer.resize(n);
  MPI_Bcast(buffer.data(), static_cast<int>(n), MPI_BYTE, root, comm);
}

}  // namespace qvx_mpi

#endif  // QUORVANTIX_TOOLS_QVX_MPI_SHARED_KEY_H_

/*
 * Moves a stream from a descriptor to a sink in batches: a few pieces are read in turn,
 * transformed in parallel, then written in order. Encryption, decryption and plain CTR share that
 * loop and differ in the PieceWork they give it. Each transform builds its own cipher object from
 * the header and the piece's offset, so pieces share no cipher state and may run in any order.
 */
#include "tools/qvx/stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "quorvantix/chunk_geometry.h"
#include "tools/qvx/errors.h"
#include "tools/qvx/parts.h"

namespace qvx {
namespace {

constexpr unsigned long kTagSize = quorvantix::ChunkGeometry::kTagSize;
// The buffers of the pieces in flight together stay below this.
constexpr unsigned long kStreamBudget = 512ul << 20;
// A plain CTR payload moves in slices of this size.
constexpr unsigned long kCtrSlice = 4ul << 20;

// Both overloads work in place and let ctr_stream drive either type by one name.
int update(CtrEncrypter& s, unsigned char* p, unsigned long n) { return s.encrypt_update(p, n, p); }
int update(CtrDecrypter& s, unsigned char* p, unsigned long n) { return s.decrypt_update(p, n, p); }

using ChunkRange = std::optional<quorvantix::ByteRange> (quorvantix::ChunkGeometry::*)(std::uint64_t) const;

// chunk_pieces cuts a chunked stream at its chunks: piece k is chunk k's
// |range| (plain or cipher) of |geometry|, in a buffer of a stored chunk.
PieceWork chunk_pieces(const quorvantix::ChunkGeometry& geometry, ChunkRange range) {
  // The lambda holds the geometry by reference, so the caller's object must outlive the work. Each
  // index must lie inside the geometry, as the range is dereferenced unchecked.
  PieceWork work;
  work.capacity = [&geometry, range](unsigned long k) { return (geometry.*range)(k)->size(); };
  work.room = geometry.cipher_chunk_size();
  return work;
}

}  // namespace

unsigned long StreamReader::read_fd(char* buf, unsigned long n) {
  unsigned long done = 0;
  while (done < n) {
    // A pipe may return fewer bytes than asked, so the loop runs until n are there or read gives
    // 0. run_pieces takes a short count as the end.
    const ssize_t got = ::read(fd_, buf + done, n - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw Error(Exit::kUnreadableInput, "cannot read " + name_ + ": " + std::strerror(errno));
    if (got == 0) break;
    done += static_cast<unsigned long>(got);
  }
  return done;
}

unsigned long StreamReader::read(void* buf, unsigned long n) {
  auto* p = static_cast<char*>(buf);
  const unsigned long from_ahead = std::min<unsigned long>(n, ahead_.size());
  std::copy(ahead_.begin(), ahead_.begin() + static_cast<long>(from_ahead), p);
  skip(from_ahead);
  return from_ahead + read_fd(p + from_ahead, n - from_ahead);
}

const std::vector<char>& StreamReader::peek(unsigned long n) {
  // Only the missing bytes are fetched: with 64 held, peek(100) reads 36 more, and if 10 come the
  // vector shrinks to 74. After a longer peek the result exceeds n bytes.
  if (ahead_.size() < n) {
    const unsigned long had = ahead_.size();
    ahead_.resize(n);
    ahead_.resize(had + read_fd(ahead_.data() + had, n - had));
  }
  return ahead_;
}

unsigned long StreamHead::read_at(void* buf, unsigned long n, unsigned long offset) const {
  // Keeps the subtraction below from wrapping. The bound is the peeked bytes, whatever length was
  // claimed.
  if (offset >= bytes_.size()) return 0;
  const unsigned long count = std::min<unsigned long>(n, bytes_.size() - offset);
  std::memcpy(buf, bytes_.data() + offset, count);
  return count;
}

void StdoutSink::write(const void* buf, unsigned long n) {
  const auto* p = static_cast<const unsigned char*>(buf);
  for (unsigned long done = 0; done < n;) {
    const ssize_t put = ::write(STDOUT_FILENO, p + done, n - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && (errno == ENOSPC || errno == EDQUOT)) {
      throw Error(Exit::kDiskFull, "no space left on the device for standard output");
    }
    if (put < 0 && errno == EPIPE) throw Error(Exit::kFailure, "standard output was closed before the end");
    if (put <= 0) throw Error(Exit::kFailure, std::string("cannot write standard output: ") + std::strerror(errno));
    done += static_cast<unsigned long>(put);
  }
}

// A batch holds at most one piece per worker: with 4 MiB of room the budget allows 128, so 8
// workers get 8. Room above 512 MiB makes the quotient 0, which the clamp raises to 1.
StreamBytes run_pieces(StreamReader& in, Sink& out, unsigned workers, const PieceWork& work, Progress& progress) {
  struct Piece {
    std::vector<unsigned char> buffer;
    unsigned long index = 0, size = 0, output = 0;
    std::exception_ptr error;
  };
  // The buffers of all pieces in flight stay within the budget of a file's
  // workers (or one piece).
  std::vector<Piece> pieces(std::clamp<unsigned long>(kStreamBudget / work.room, 1, std::max(1u, workers)));
  unsigned long next = 0;
  StreamBytes total;
  for (bool ended = false; !ended;) {
    std::size_t count = 0;
    for (; count < pieces.size() && !ended; ++count) {
      Piece& piece = pieces[count];
      const unsigned long capacity = work.capacity(next);
      piece.buffer.resize(work.room);
      piece.index = next;
      piece.size = in.read(piece.buffer.data(), capacity);
      piece.error = nullptr;
      total.read += piece.size;
      ended = piece.size < capacity;
      // Input that ends on a piece boundary shows as an empty piece; leaving before count grows
      // keeps it from the transform.
      if (piece.size == 0) break;
      ++next;
    }
    // Each piece keeps its own failure, so that the pieces before it still go out.
    run_parts(count, [&](unsigned long k, const std::atomic<bool>&) {
      Piece& piece = pieces[k];
      try {
        piece.output = work.transform(piece.index, piece.buffer.data(), piece.size);
      } catch (...) {
        piece.error = std::current_exception();
      }
    });
    // In order, and nothing of a failed piece or after it.
    for (std::size_t k = 0; k < count; ++k) {
      // If piece 2 of 0 to 3 failed, 0 and 1 are already written and the output of 3 is dropped.
      if (pieces[k].error) std::rethrow_exception(pieces[k].error);
      out.write(pieces[k].buffer.data(), pieces[k].output);
      total.written += pieces[k].output;
      progress.add(pieces[k].size);
    }
  }
  return total;
}

unsigned long stream_cipher_size(unsigned long cipher_chunk_size) {
  // Rounds the limit down to whole chunks: a limit of 1000 with chunks of 300 would give 900.
  return quorvantix::ChunkGeometry::kMaxFileSize / cipher_chunk_size * cipher_chunk_size;
}

unsigned long encrypt_chunked_stream(const CtrMacHeader& header, StreamReader& in, Sink& out, unsigned workers,
                                     Progress& progress) {
  const quorvantix::ChunkGeometry geometry = header.geometry();
  PieceWork work = chunk_pieces(geometry, &quorvantix::ChunkGeometry::plain_chunk_range);
  work.transform = [&](unsigned long k, unsigned char* buf, unsigned long n) {
    CtrMacEncrypter encrypter(header, *geometry.plain_start_offset(k));
    unsigned long written = 0;
    if (encrypter.encrypt_chunk_update(buf, n, buf, &written) != 1) {
      throw Error(Exit::kFailure, "encryption of chunk " + std::to_string(k) + " failed");
    }
    return written;
  };
  // The plain length is what was read; the written count includes the tags.
  return run_pieces(in, out, workers, work, progress).read;
}

unsigned long decrypt_chunked_stream(const CtrMacHeader& header, StreamReader& in, Sink& out, unsigned workers,
                                     Progress& progress) {
  const quorvantix::ChunkGeometry geometry = header.geometry();
  PieceWork work = chunk_pieces(geometry, &quorvantix::ChunkGeometry::cipher_chunk_range);
  work.transform = [&](unsigned long k, unsigned char* buf, unsigned long n) {
    const quorvantix::ByteRange range = *geometry.cipher_chunk_range(k);
    const std::string where = "chunk " + std::to_string(k) + " (bytes " + std::to_string(range.begin) + "-" +
                              std::to_string(range.begin + n) + ")";
    // Too short to hold a tag and a payload byte, so no decryption is tried.
    if (n <= kTagSize) throw Error(Exit::kTruncated, in.name() + " is truncated inside " + where);
    CtrMacDecrypter decrypter(header, range.begin);
    unsigned long written = 0;
    if (decrypter.decrypt_chunk_update(buf, n, buf, &written) == 1) return written;
    // A short last chunk is normal while its tag matches. When it does not, a cut and a change
    // look alike, so the message names both.
    if (n < range.size()) {
      throw Error(Exit::kTruncated, in.name() + " is truncated inside " + where + ", or that chunk was modified");
    }
    throw Error(Exit::kTampered, in.name() + ": " + where + " failed authentication: the stream was modified or damaged");
  };
  const StreamBytes bytes = run_pieces(in, out, workers, work, progress);
  // Empty input never reaches the transform and its length check, so it is caught here.
  if (bytes.read == 0) throw Error(Exit::kTruncated, in.name() + " is truncated: it ends after its header");
  return bytes.written;
}

template <class Stream>
unsigned long ctr_stream(const CtrHeader& header, StreamReader& in, Sink& out, unsigned workers, Progress& progress) {
  PieceWork work;
  work.capacity = [](unsigned long) { return kCtrSlice; };
  work.room = kCtrSlice;
  work.transform = [&](unsigned long k, unsigned char* buf, unsigned long n) {
    // The slice's byte offset: slice 3 starts at 12582912. It holds because only the last piece
    // can be short.
    Stream stream(header.mode, header.key, header.iv, k * kCtrSlice);
    if (update(stream, buf, n) != 1) throw Error(Exit::kFailure, "CTR update failed");
    return n;
  };
  return run_pieces(in, out, workers, work, progress).written;
}

// The template's body is visible only in here, so other callers link against these two; a further
// stream type needs its own line.
template unsigned long ctr_stream<CtrEncrypter>(const CtrHeader&, StreamReader&, Sink&, unsigned, Progress&);
template unsigned long ctr_stream<CtrDecrypter>(const CtrHeader&, StreamReader&, Sink&, unsigned, Progress&);

}  // namespace qvx

#include "tools/qvx/chunked.h"

#include <algorithm>
#include <future>
#include <optional>
#include <vector>

#include "tools/qvx/errors.h"

namespace qvx {
namespace {

using quorvantix::Chunk;
using quorvantix::ChunkGeometry;
using quorvantix::Part;

constexpr unsigned long kBufferBudget = 512ul << 20;

// chunk_failure explains why |chunk| of |file| failed its tag.
[[noreturn]] void chunk_failure(const ChunkGeometry& geometry, const Input& file, const Chunk& chunk,
                                bool region_confirmed) {
  const std::string where = "chunk " + std::to_string(chunk.id) + " (bytes " + std::to_string(chunk.cipher.begin) +
                            "-" + std::to_string(chunk.cipher.end) + ")";
  if (chunk.id + 1 == geometry.chunk_count() && chunk.cipher.size() < geometry.cipher_chunk_size() &&
      chunk.cipher.end == file.size()) {
    throw Error(Exit::kTruncated, file.name() + " is truncated inside " + where + ", or that chunk was modified");
  }
  // A region of another size moves every chunk; the padding settles that
  // for the files qvx writes, but not for every writer's.
  const char* hint = chunk.id == 0 && !region_confirmed ? ", or written with another --header-size" : "";
  throw Error(Exit::kTampered, file.name() + ": " + where + " failed authentication: the file was modified or damaged" +
                                   hint);
}

// walk_chunks has |read| fill a buffer with each chunk of |part| in order
// and |step| work on it, until |stop| is set. The next chunk is read on a
// second thread while |step| works on the current one, so that the crypto
// and the kernel's copies overlap; that costs one more buffer of one chunk
// (or of the part, when it is shorter). A failure surfaces in chunk order.
// Without a thread for the read, it runs after the step, in turn.
// With ReadAhead::kNo, chunks are read and worked on in turn in one buffer.
template <class Read, class Step>
void walk_chunks(const ChunkGeometry& geometry, const Part& part, const std::atomic<bool>& stop, Read read,
                 Step step, ReadAhead read_ahead) {
  const std::size_t size = std::min<std::uint64_t>(geometry.cipher_chunk_size(), part.cipher.size());
  if (read_ahead == ReadAhead::kNo) {
    std::vector<unsigned char> buffer(size);
    quorvantix::for_each_chunk(geometry, part, [&](const Chunk& chunk) {
      if (stop) return false;
      read(chunk, buffer.data());
      step(chunk, buffer.data());
      return true;
    });
    return;
  }
  std::vector<unsigned char> current(size), next(size);
  std::optional<Chunk> ready;  // read into |current|, not yet stepped
  quorvantix::for_each_chunk(geometry, part, [&](const Chunk& chunk) {
    if (stop) return false;
    // With both policies, a read whose thread cannot be started (at a thread
    // or memory limit) is deferred: it runs at get(), after the step.
    std::future<void> reading =
        std::async(std::launch::async | std::launch::deferred, [&] { read(chunk, next.data()); });
    if (ready) step(*ready, current.data());
    reading.get();
    current.swap(next);
    ready = chunk;
    return true;
  });
  if (ready && !stop) step(*ready, current.data());
}

}  // namespace

unsigned long chunk_workers(const ChunkGeometry& geometry, unsigned long workers) {
  // Each worker holds two chunk buffers: the one being worked on and the next.
  const unsigned long affordable = std::max<unsigned long>(1, kBufferBudget / (2 * geometry.cipher_chunk_size()));
  return std::max<unsigned long>(1, std::min<unsigned long>({workers, geometry.chunk_count(), affordable}));
}

void encrypt_part(const CtrMacHeader& header, const ChunkGeometry& geometry, const Part& part, const Input& in,
                  Output& out, Progress& progress, const std::atomic<bool>& stop, ReadAhead read_ahead) {
  if (part.empty()) return;
  CtrMacEncrypter encrypter(header, part.plain.begin);
  const auto read = [&](const Chunk& chunk, unsigned char* buffer) {
    if (in.read_at(buffer, chunk.plain.size(), chunk.plain.begin) != chunk.plain.size()) {
      throw Error(Exit::kUnreadableInput, in.name() + " changed size while being read");
    }
  };
  walk_chunks(geometry, part, stop, read, [&](const Chunk& chunk, unsigned char* buffer) {
    // Encrypted in place, the tag after it.
    const unsigned long n = chunk.plain.size();
    unsigned long written = 0;
    if (encrypter.encrypt_chunk_update(buffer, n, buffer, &written) != 1) {
      throw Error(Exit::kFailure, "encryption of chunk at byte " + std::to_string(chunk.cipher.begin) + " failed");
    }
    out.write_at(buffer, written, chunk.cipher.begin);
    progress.add(n);
  }, read_ahead);
}

void decrypt_part(const CtrMacHeader& header, const ChunkGeometry& geometry, const Part& part, const Input& in,
                  Output* out, Progress& progress, const std::atomic<bool>& stop, bool region_confirmed,
                  ReadAhead read_ahead) {
  if (part.empty()) return;
  CtrMacDecrypter decrypter(header, part.cipher.begin);
  const auto read = [&](const Chunk& chunk, unsigned char* buffer) {
    if (in.read_at(buffer, chunk.cipher.size(), chunk.cipher.begin) != chunk.cipher.size()) {
      throw Error(Exit::kTruncated, in.name() + " is truncated");
    }
  };
  walk_chunks(geometry, part, stop, read, [&](const Chunk& chunk, unsigned char* buffer) {
    // Decrypted in place: the buffer holds plaintext only once the tag
    // matched (a failed chunk is left as ciphertext), and only then written.
    const unsigned long n = chunk.cipher.size();
    unsigned long written = 0;
    if (decrypter.decrypt_chunk_update(buffer, n, buffer, &written) != 1) {
      chunk_failure(geometry, in, chunk, region_confirmed);
    }
    if (out != nullptr) out->write_at(buffer, written, chunk.plain.begin);
    progress.add(n);
  }, read_ahead);
}

}  // namespace qvx

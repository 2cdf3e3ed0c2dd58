/*
 * Encrypts or decrypts one byte range of a plain CTR file, in place in a buffer, between
 * positioned reads and writes. The public functions differ only in the cipher class and in which
 * side is shifted past the header region; stream_range does the work for all of them. Each call
 * has its own cipher stream and buffer, so ranges depend on each other only through the files, the
 * progress count and the stop flag they are given.
 */
#include "tools/qvx/plain_ctr.h"

#include <algorithm>
#include <vector>

#include "tools/qvx/errors.h"

namespace qvx {
namespace {

// 16 MiB, the most one range holds in memory; each range running at the same time has a buffer of
// its own.
constexpr unsigned long kBuffer = 16ul << 20;

// stream_range runs plain offsets [begin, end) through |stream|, reading at
// |in_shift| + offset and writing at |out_shift| + offset.
template <class Stream, class Update>
void stream_range(const CtrStream& key, unsigned long begin, unsigned long end, unsigned long in_shift,
                  unsigned long out_shift, const Input& in, Output& out, Progress& progress,
                  const std::atomic<bool>& stop, Update update) {
  if (begin >= end) return;
  // The stream starts at plain offset begin, not at the offset in the file, so the header region
  // does not move the keystream.
  Stream stream(key.mode, key.key, key.iv, begin);
  std::vector<unsigned char> buffer(std::min(kBuffer, end - begin));
  for (unsigned long at = begin; at < end && !stop;) {
    const unsigned long n = std::min<unsigned long>(buffer.size(), end - at);
    // The range was worked out from a known size, so a short read is an error and not the end of
    // the data.
    if (in.read_at(buffer.data(), n, in_shift + at) != n) {
      throw Error(Exit::kUnreadableInput, in.name() + " changed size while being read");
    }
    if (update(stream, buffer.data(), n) != 1) throw Error(Exit::kFailure, "CTR update failed");
    out.write_at(buffer.data(), n, out_shift + at);
    progress.add(n);
    at += n;
  }
}

}  // namespace

// Payload over 1 MiB, plus one, caps the workers: 5 MiB with 8 workers gives 6 ranges, and an
// empty payload gives 1. The outer max keeps the result at 1 even for 0 workers.
unsigned long ctr_workers(unsigned long payload, unsigned long workers) {
  return std::max(1ul, std::min<unsigned long>(workers, payload / (1 << 20) + 1));
}

void encrypt_range(const CtrStream& stream, unsigned long region, unsigned long begin, unsigned long end,
                   const Input& in, Output& out, Progress& progress, const std::atomic<bool>& stop) {
  // Plain offsets count from 0 in the input and from region in the output; decrypt_range swaps the
  // two shifts.
  stream_range<CtrEncrypter>(stream, begin, end, 0, region, in, out, progress, stop,
                             [](CtrEncrypter& s, unsigned char* p, unsigned long n) { return s.encrypt_update(p, n, p); });
}

void decrypt_range(const CtrStream& stream, unsigned long region, unsigned long begin, unsigned long end,
                   const Input& in, Output& out, Progress& progress, const std::atomic<bool>& stop) {
  stream_range<CtrDecrypter>(stream, begin, end, region, 0, in, out, progress, stop,
                             [](CtrDecrypter& s, unsigned char* p, unsigned long n) { return s.decrypt_update(p, n, p); });
}

// The CtrStream only points at the header's key and IV, so the header must outlive the call.
void encrypt_range(const CtrHeader& header, unsigned long region, unsigned long begin, unsigned long end,
                   const Input& in, Output& out, Progress& progress, const std::atomic<bool>& stop) {
  encrypt_range(CtrStream{header.mode, header.key, header.iv}, region, begin, end, in, out, progress, stop);
}

void decrypt_range(const CtrHeader& header, unsigned long region, unsigned long begin, unsigned long end,
                   const Input& in, Output& out, Progress& progress, const std::atomic<bool>& stop) {
  decrypt_range(CtrStream{header.mode, header.key, header.iv}, region, begin, end, in, out, progress, stop);
}

}  // namespace qvx

// The chunked format's work, one part of a file at a time. Any runner may
// call these for the parts it owns: qvx's threads, or a process of a
// parallel job; parts come from ChunkGeometry::part.
#ifndef QUORVANTIX_TOOLS_QVX_CHUNKED_H_
#define QUORVANTIX_TOOLS_QVX_CHUNKED_H_

#include <atomic>

#include "quorvantix/chunk_geometry.h"
#include "quorvantix/ctr_mac.h"
#include "tools/qvx/files.h"
#include "tools/qvx/progress.h"

namespace qvx {

// chunk_workers is how many parts to cut a file into for |workers| workers:
// no more than there are chunks, and few enough that the chunk buffers of
// all of them together (two per worker) stay within a fixed budget (512 MiB,
// or one worker's).
unsigned long chunk_workers(const quorvantix::ChunkGeometry& geometry, unsigned long workers);

// ReadAhead says whether a part reads its next chunk on a second thread
// while it works on the current one (two chunk buffers), or reads and works
// in turn (one buffer).
enum class ReadAhead { kYes, kNo };

// encrypt_part encrypts the plain bytes of |part| of |in| into |out|.
// Returns early once |stop| is set. Throws qvx::Error.
void encrypt_part(const CtrMacHeader& header, const quorvantix::ChunkGeometry& geometry,
                  const quorvantix::Part& part, const Input& in, Output& out, Progress& progress,
                  const std::atomic<bool>& stop, ReadAhead read_ahead = ReadAhead::kYes);

// decrypt_part verifies every chunk of |part| of |in| and, when |out| is
// given, writes its plaintext; nothing of a chunk that fails is written.
// |region_confirmed| says whether the header region's size was confirmed,
// which decides how a failing first chunk is explained. Throws qvx::Error
// (kTampered, kTruncated, ...).
void decrypt_part(const CtrMacHeader& header, const quorvantix::ChunkGeometry& geometry,
                  const quorvantix::Part& part, const Input& in, Output* out, Progress& progress,
                  const std::atomic<bool>& stop, bool region_confirmed, ReadAhead read_ahead = ReadAhead::kYes);

}  // namespace qvx

#endif  // QUORVANTIX_TOOLS_QVX_CHUNKED_H_

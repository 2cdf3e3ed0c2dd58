// Standard input and output as IN and OUT ("-"). A stream has no length and
// no offsets, so it is read and written front to back in pieces: chunks of
// the chunked format, whose boundaries sit at fixed offsets and whose header
// records no total size, or fixed slices of a plain CTR payload. Up to
// |workers| pieces are transformed at once; their output leaves in order,
// and a piece that failed (a chunk whose tag did not match) stops the stream
// before anything of it or after it is written.
#ifndef QUORVANTIX_TOOLS_QVX_STREAM_H_
#define QUORVANTIX_TOOLS_QVX_STREAM_H_

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quorvantix/ctr.h"
#include "quorvantix/ctr_mac.h"
#include "tools/qvx/files.h"
#include "tools/qvx/progress.h"

namespace qvx {

// is_stdio: "-" names standard input as IN and standard output as OUT.
inline bool is_stdio(const std::string& name) { return name == "-"; }

// StreamReader reads a descriptor front to back; what peek looked at is
// read again.
class StreamReader {
 public:
  StreamReader(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  // read fills |n| bytes, fewer only at the end of the stream. Throws
  // kUnreadableInput.
  unsigned long read(void* buf, unsigned long n);
  // peek is the next |n| bytes (fewer only at the end), left to be read.
  const std::vector<char>& peek(unsigned long n);
  // skip drops |n| bytes that peek returned.
  void skip(unsigned long n) { ahead_.erase(ahead_.begin(), ahead_.begin() + static_cast<long>(n)); }
  bool at_end() { return peek(1).empty(); }
  const std::string& name() const { return name_; }

 private:
  unsigned long read_fd(char* buf, unsigned long n);

  int fd_;
  std::string name_;
  std::vector<char> ahead_;  // peeked at, not yet read
};

// StreamHead is the front of a stream as an Input, for the header readers.
// Its size is what was peeked until claim_length says otherwise: a
// header's geometry wants the file's length, and a stream's is the longest
// the format allows.
class StreamHead : public Input {
 public:
  StreamHead(std::string name, const std::vector<char>& bytes) : name_(std::move(name)), bytes_(bytes) {}
  const std::string& name() const override { return name_; }
  unsigned long size() const override { return length_ ? length_ : bytes_.size(); }
  unsigned long read_at(void* buf, unsigned long n, unsigned long offset) const override;
  void claim_length(unsigned long length) { length_ = length; }

 private:
  std::string name_;
  const std::vector<char>& bytes_;
  unsigned long length_ = 0;
};

// Sink takes a stream's output in order.
class Sink {
 public:
  virtual ~Sink() = default;
  // write writes all |n| bytes. Throws qvx::Error.
  virtual void write(const void* buf, unsigned long n) = 0;
};

// StdoutSink writes standard output. Throws kFailure when the reader went
// away, kDiskFull when a file behind it filled its disk.
class StdoutSink : public Sink {
 public:
  void write(const void* buf, unsigned long n) override;
};

// How a stream is cut into pieces and what is done to each.
struct PieceWork {
  // capacity is the number of input bytes of piece |index|.
  std::function<unsigned long(unsigned long index)> capacity;
  // room is the buffer a piece needs: its largest capacity plus what the
  // transform adds.
  unsigned long room = 0;
  // transform turns piece |index| of |n| bytes (n < capacity: the input
  // ended in it) in place and returns the length of its output. Throws
  // qvx::Error.
  std::function<unsigned long(unsigned long index, unsigned char* buf, unsigned long n)> transform;
};

// run_pieces reads pieces until the input ends, transforms up to |workers|
// at once and writes their outputs in order.
struct StreamBytes {
  unsigned long read = 0, written = 0;
};
StreamBytes run_pieces(StreamReader& in, Sink& out, unsigned workers, const PieceWork& work, Progress& progress);

// The length a stream's header describes: as long as the format allows, so
// that every chunk is whole until the input ends. Only the geometry uses it;
// it is not written.
constexpr unsigned long kStreamPlainSize = 1ul << 62;
unsigned long stream_cipher_size(unsigned long cipher_chunk_size);

// Chunked streams; |header| has the stream geometry. Return the plain bytes.
unsigned long encrypt_chunked_stream(const CtrMacHeader& header, StreamReader& in, Sink& out, unsigned workers,
                                     Progress& progress);
unsigned long decrypt_chunked_stream(const CtrMacHeader& header, StreamReader& in, Sink& out, unsigned workers,
                                     Progress& progress);
// The payload of a plain CTR stream, either way.
template <class Stream>
unsigned long ctr_stream(const CtrHeader& header, StreamReader& in, Sink& out, unsigned workers, Progress& progress);

}  // namespace qvx

#endif  // QUORVANTIX_TOOLS_QVX_STREAM_H_

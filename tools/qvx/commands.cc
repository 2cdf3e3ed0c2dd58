/*
 * Carries out encrypt, decrypt and verify, from opening the input to printing a summary. Between
 * two files the data is addressed by offset, so it is cut into parts that run_parts works on; when
 * either end is standard input or output, the stream variants go front to back instead. Both
 * routes settle the format and the header region first, obtain the key through Kms, process the
 * data and commit any output before finish() reports. Failures travel as exceptions, so a summary
 * is printed only when every earlier step returned normally.
 */
#include "tools/qvx/commands.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "tools/qvx/chunked.h"
#include "tools/qvx/errors.h"
#include "tools/qvx/files.h"
#include "tools/qvx/headers.h"
#include "tools/qvx/kms.h"
#include "tools/qvx/parts.h"
#include "tools/qvx/plain_ctr.h"
#include "tools/qvx/process.h"
#include "tools/qvx/progress.h"
#include "tools/qvx/raw_header.h"
#include "tools/qvx/stream.h"

namespace qvx {
namespace {

// An empty |output| means that the command writes none, as for verify. |bytes| counts data without
// the header region or tags, and |workers| is corrected once the real number of parts is known.
struct Summary {
  std::string command, input, output, format;
  unsigned long bytes = 0;
  unsigned workers = 1;
  double seconds = 0;
};

void finish(const Common& common, const Summary& s) {
  // MiB per second, or 0 when no time was measured: 536870912 bytes in 2 s are 512 MiB, so 256.
  // The text form multiplies by 1 << 20 again because human_rate is given bytes per second.
  const double rate = s.seconds > 0 ? static_cast<double>(s.bytes) / (1 << 20) / s.seconds : 0;
  // JSON goes to standard output and takes precedence over |quiet|. The readable line goes to
  // standard error, where it cannot mix with data that a stream command writes to standard output.
  if (common.json) {
    nlohmann::json doc = {{"command", s.command}, {"input", s.input}, {"format", s.format},
                          {"bytes", s.bytes},     {"workers", s.workers}, {"seconds", s.seconds},
                          {"mib_per_second", rate}, {"ok", true}};
    if (!s.output.empty()) doc["output"] = s.output;
    std::cout << doc.dump() << std::endl;
  } else if (!common.quiet) {
    std::cerr << "qvx: " << s.command << " " << s.input << (s.output.empty() ? "" : " -> " + s.output) << ": "
              << human_bytes(static_cast<double>(s.bytes)) << " in " << human_seconds(s.seconds) << " ("
              << human_rate(rate * (1 << 20)) << "), " << s.format << "\n";
  }
}

bool show_progress(const Common& common) { return !common.quiet && !common.json && ::isatty(STDERR_FILENO); }

unsigned long region_size(const Common& common, const RawHeader& raw) {
  // Zero means that no size was given on the command line; the format then decides.
  if (common.header_size != 0) return common.header_size;
  return raw.chunked ? kChunkedHeaderSize : kCtrHeaderSize;
}

}  // namespace

// File decrypt and verify call this before they set up the KMS or open an output, so a bad region
// or a cut file is reported without either. The last argument of check_region tells it whether the
// size was given or is the format's default.
unsigned long checked_region_size(const Common& common, const RawHeader& raw, const Input& file) {
  const unsigned long header_size = region_size(common, raw);
  check_region(raw, file, header_size, common.header_size != 0);
  if (raw.chunked && ends_inside_a_chunk(raw, file.size())) {
    throw Error(Exit::kTruncated, file.name() + " is truncated: it ends inside a chunk");
  }
  return header_size;
}

namespace {

// OutputSink writes an Output front to back.
class OutputSink : public Sink {
 public:
  explicit OutputSink(Output& output) : output_(output) {}
  void write(const void* buf, unsigned long n) override {
    // The offset moves only after write_at has returned, so successive writes adjoin. The sink
    // keeps a reference and no copy, so the output must outlive it.
    output_.write_at(buf, n, at_);
    at_ += n;
  }

 private:
  Output& output_;
  unsigned long at_ = 0;
};

// write_region writes the header |text|, its NUL and zeros up to |size| to
// the start of |out|: a reader finds the region's size where the zeros end.
// The zeros go out a block at a time, so a large region costs no memory of
// its size.
void write_region(const std::string& text, unsigned long size, Sink& out) {
  const std::vector<char> zeros(std::min(size, 1ul << 20), 0);
  out.write(text.data(), text.size());
  // With 700 bytes of text and a size of 8192, one write of 7492 zeros ends the region. A 3 MiB
  // region takes two full blocks and a third that is 700 bytes short. The first zero is the text's
  // NUL, so the text must be shorter than |size|.
  for (unsigned long at = text.size(); at < size;) {
    const unsigned long n = std::min<unsigned long>(zeros.size(), size - at);
    out.write(zeros.data(), n);
    at += n;
  }
}

void write_region(const std::string& text, unsigned long size, Output& out) {
  OutputSink sink(out);
  write_region(text, size, sink);
}

// encrypt_chunked and encrypt_ctr return the number of workers they ran.
unsigned long encrypt_chunked(const Common& common, const EncryptOptions& options, const Kms& kms, const Input& in,
                              Output& out, Progress& progress) {
  const unsigned long header_size = common.header_size ? common.header_size : kChunkedHeaderSize;
  CtrMacHeader header = new_chunked_header(kms, options.bits, header_size, options.chunk_size, in.size(), options.extra);
  // The region is written here, before any part starts; the parts then write only their own chunks
  // behind it.
  write_region(header.to_string(), header_size, out);
  const quorvantix::ChunkGeometry geometry = header.geometry();
  // This can be fewer than the workers asked for. With cipher chunks of 64 MiB, two buffers per
  // worker take 128 MiB, so the 512 MiB budget allows 4 parts even for 16 workers.
  const unsigned long parts = chunk_workers(geometry, common.workers);
  run_parts(parts, [&](unsigned long part, const std::atomic<bool>& stop) {
    encrypt_part(header, geometry, *geometry.part(parts, part), in, out, progress, stop);
  });
  return parts;
}

// Shared by decrypt and verify: a null |out| checks the tags and writes nothing. The summary gets
// the plaintext size from the header's geometry, while decrypt_part advances the progress by
// ciphertext bytes, tags included.
void read_chunked(const Common& common, const Kms& kms, const Input& in, const RawHeader& raw,
                  unsigned long header_size, Output* out, Progress& progress, Summary& summary) {
  const CtrMacHeader header = read_chunked_header(kms, in, raw, header_size);
  const quorvantix::ChunkGeometry geometry = header.geometry();
  summary.bytes = geometry.plain_total_size();
  const unsigned long parts = chunk_workers(geometry, common.workers);
  summary.workers = static_cast<unsigned>(parts);
  run_parts(parts, [&](unsigned long part, const std::atomic<bool>& stop) {
    decrypt_part(header, geometry, *geometry.part(parts, part), in, out, progress, stop, raw.region.confirmed);
  });
}

unsigned long encrypt_ctr(const Common& common, const EncryptOptions& options, const Kms& kms, const Input& in,
                          Output& out, Progress& progress) {
  const unsigned long region_size = common.header_size ? common.header_size : kCtrHeaderSize;
  CtrHeader header = new_ctr_header(kms, options.bits, region_size, options.extra);
  write_region(header.to_string(), region_size, out);
  const unsigned long size = in.size(), parts = ctr_workers(size, common.workers);
  run_parts(parts, [&](unsigned long part, const std::atomic<bool>& stop) {
    // Each range ends at the value where the next part's range starts, so neighbours meet without
    // a gap or an overlap. The ranges count data bytes from 0; |region_size| is passed along
    // because the ciphertext lies behind the region.
    encrypt_range(header, region_size, range_start(size, parts, part), range_start(size, parts, part + 1), in, out,
                  progress, stop);
  });
  return parts;
}

void decrypt_ctr(const Common& common, const Kms& kms, const Input& in, const RawHeader& raw,
                 unsigned long region_size, Output& out, Progress& progress, Summary& summary) {
  // Plain CTR carries no tags, so altered ciphertext yields altered plaintext without a tag
  // failure to report it.
  const CtrHeader header = read_ctr_header(kms, in, raw);
  // The subtraction is unsigned and needs a file at least as long as its region.
  const unsigned long size = in.size() - region_size, parts = ctr_workers(size, common.workers);
  summary.bytes = size;
  summary.workers = static_cast<unsigned>(parts);
  run_parts(parts, [&](unsigned long part, const std::atomic<bool>& stop) {
    decrypt_range(header, region_size, range_start(size, parts, part), range_start(size, parts, part + 1), in, out,
                  progress, stop);
  });
}

// ---- standard input and output -------------------------------------------

// StreamEnds are a stream command's input and output: standard input or a
// file read front to back, and standard output or an OutputFile.
class StreamEnds {
 public:
  StreamEnds(const Common& common, const std::string& in_path, const std::string& out_path, unsigned mode) {
    // Checked before either end is opened: the summary would otherwise land in the middle of the
    // data on standard output.
    if (is_stdio(out_path) && common.json) {
      throw Error(Exit::kUsage, "--json writes its summary to standard output, which OUT - takes: give OUT");
    }
    if (!is_stdio(in_path)) file_.emplace(in_path);
    reader_.emplace(file_ ? file_->fd() : STDIN_FILENO, file_ ? in_path : std::string("standard input"));
    if (!is_stdio(out_path)) {
      out_.emplace(out_path, file_ ? file_->fd() : STDIN_FILENO, common.force, mode);
      file_sink_.emplace(*out_);
    }
  }
  StreamReader& in() { return *reader_; }
  // The two sinks are sibling classes, so one arm must be cast to Sink& to give the conditional a
  // common type; the result still refers to the member itself.
  Sink& out() { return file_sink_ ? static_cast<Sink&>(*file_sink_) : stdout_; }
  // commit makes a file output durable and puts it in place.
  void commit(Progress& progress) {
    // Standard output has nothing to put in place: what was written to it has already left.
    if (!out_) return;
    progress.syncing();
    out_->commit();
  }

 private:
  // The order of these members matters. They are destroyed in reverse, so file_sink_ goes before
  // the output it refers to, and reader_ before the file whose descriptor it was given.
  std::optional<InputFile> file_;
  std::optional<StreamReader> reader_;
  std::optional<OutputFile> out_;
  std::optional<OutputSink> file_sink_;
  StdoutSink stdout_;
};

void encrypt_stream(const Common& common, const EncryptOptions& options, const std::string& in_path,
                    const std::string& out_path) {
  if (is_stdio(out_path) && ::isatty(STDOUT_FILENO)) {
    throw Error(Exit::kUsage, "refusing to write ciphertext to a terminal: give OUT, or redirect standard output");
  }
  StreamEnds ends(common, in_path, out_path, 0644);
  // The chunked format has no room for an empty stream: it is stored as plain CTR.
  const bool as_ctr = options.format == "ctr" || ends.in().at_end();
  // A given size wins over both defaults. The format must be settled first, because an empty
  // stream switches it to CTR and with it the default region.
  const unsigned long region_size = common.header_size ? common.header_size : as_ctr ? kCtrHeaderSize : kChunkedHeaderSize;
  const Kms kms(kms_settings(common.kms_flags));
  Summary summary{"encrypt", in_path, out_path, as_ctr ? "ctr" : "chunked", 0, common.workers, 0};
  {
    Progress progress("encrypt", 0, show_progress(common));
    if (as_ctr) {
      CtrHeader header = new_ctr_header(kms, options.bits, region_size, options.extra);
      write_region(header.to_string(), region_size, ends.out());
      summary.bytes = ctr_stream<CtrEncrypter>(header, ends.in(), ends.out(), common.workers, progress);
    } else {
      // The header goes out before the length of the stream is known, and a pipe cannot be rewound
      // to correct it, so kStreamPlainSize takes the place of the real size.
      CtrMacHeader header =
          new_chunked_header(kms, options.bits, region_size, options.chunk_size, kStreamPlainSize, options.extra);
      write_region(header.to_string(), region_size, ends.out());
      summary.bytes = encrypt_chunked_stream(header, ends.in(), ends.out(), common.workers, progress);
    }
    // Committing inside this block counts the sync in the elapsed time, and the progress display
    // is gone before finish() prints.
    ends.commit(progress);
    summary.seconds = progress.elapsed();
  }
  finish(common, summary);
}

void decrypt_stream(const Common& common, const std::string& in_path, const std::string& out_path) {
  // Plaintext output gets mode 0600, for its owner alone; the encrypt commands use 0644 for
  // ciphertext.
  StreamEnds ends(common, in_path, out_path, 0600);
  // The header is parsed from peeked bytes that stay in the stream, which is why both branches
  // below skip the region before they process data.
  StreamHead head(ends.in().name(), ends.in().peek(std::max(kCtrHeaderSize, common.header_size)));
  const RawHeader raw = read_raw_header(head, common.header_size);
  const unsigned long header_size = region_size(common, raw);
  // A chunk is its data plus a tag, and an empty stream is stored as CTR, so a chunked stream
  // needs more than the region and one tag. Anything up to that sum holds no byte of data.
  if (raw.chunked && head.size() >= header_size && head.size() <= header_size + quorvantix::ChunkGeometry::kTagSize) {
    throw Error(Exit::kTruncated, head.name() + " is truncated: it ends after its header");
  }
  check_region(raw, head, header_size, common.header_size != 0);
  const Kms kms(kms_settings(common.kms_flags, KeyUse::kUnwrap));
  Summary summary{"decrypt", in_path, out_path, raw.chunked ? "chunked" : "ctr", 0, common.workers, 0};
  {
    Progress progress("decrypt", 0, show_progress(common));
    if (raw.chunked) {
      // A stream cannot tell its length in advance, so the head is assigned one derived from the
      // chunk size. This has to come before read_chunked_header, which takes the head as its input
      // file.
      head.claim_length(stream_cipher_size(raw.cipher_chunk_size));
      const CtrMacHeader header = read_chunked_header(kms, head, raw, header_size);
      ends.in().skip(header_size);
      summary.bytes = decrypt_chunked_stream(header, ends.in(), ends.out(), common.workers, progress);
    } else {
      const CtrHeader header = read_ctr_header(kms, head, raw);
      ends.in().skip(header_size);
      summary.bytes = ctr_stream<CtrDecrypter>(header, ends.in(), ends.out(), common.workers, progress);
    }
    ends.commit(progress);
    summary.seconds = progress.elapsed();
  }
  finish(common, summary);
}

}  // namespace

void encrypt(const Common& common, const EncryptOptions& options, const std::string& in_path,
             const std::string& out_path) {
  // Comes first, before any key is requested from the KMS.
  keep_keys_out_of_core_dumps();
  // One standard stream is enough to leave this path, which needs the input's size up front and
  // reads and writes at offsets.
  if (is_stdio(in_path) || is_stdio(out_path)) return encrypt_stream(common, options, in_path, out_path);
  const InputFile in(in_path);
  // The chunked format has no room for an empty file: it is stored as plain CTR.
  const bool as_ctr = options.format == "ctr" || in.size() == 0;
  const Kms kms(kms_settings(common.kms_flags));
  // Opened after the input and the KMS settings, so a failure in either comes before the output is
  // touched.
  OutputFile out(out_path, in, common.force, 0644);
  Summary summary{"encrypt", in_path, out_path, options.format, in.size(), common.workers, 0};
  {
    Progress progress("encrypt", in.size(), show_progress(common));
    if (as_ctr) {
      // An empty input switches to CTR even when the options ask for chunks, and the summary must
      // name the format written.
      summary.format = "ctr";
      summary.workers = static_cast<unsigned>(encrypt_ctr(common, options, kms, in, out, progress));
    } else {
      summary.workers = static_cast<unsigned>(encrypt_chunked(common, options, kms, in, out, progress));
    }
    progress.syncing();
    out.commit();
    summary.seconds = progress.elapsed();
  }
  finish(common, summary);
}

void decrypt(const Common& common, const std::string& in_path, const std::string& out_path) {
  keep_keys_out_of_core_dumps();
  if (is_stdio(in_path) || is_stdio(out_path)) return decrypt_stream(common, in_path, out_path);
  const InputFile in(in_path);
  const RawHeader raw = read_raw_header(in, common.header_size);
  const unsigned long header_size = checked_region_size(common, raw, in);
  const Kms kms(kms_settings(common.kms_flags, KeyUse::kUnwrap));
  OutputFile out(out_path, in, common.force, 0600);
  // The zero is a placeholder: read_chunked and decrypt_ctr fill in the plaintext size, which is
  // smaller than the input by the region and any tags.
  Summary summary{"decrypt", in_path, out_path, raw.chunked ? "chunked" : "ctr", 0, common.workers, 0};
  {
    Progress progress("decrypt", in.size(), show_progress(common));
    if (raw.chunked) {
      read_chunked(common, kms, in, raw, header_size, &out, progress, summary);
    } else {
      decrypt_ctr(common, kms, in, raw, header_size, out, progress, summary);
    }
    progress.syncing();
    out.commit();
    summary.seconds = progress.elapsed();
  }
  finish(common, summary);
}

void verify(const Common& common, const std::string& path) {
  keep_keys_out_of_core_dumps();
  const InputFile in(path);
  const RawHeader raw = read_raw_header(in, common.header_size);
  // Refused before the KMS is set up, since no key could help to check such a file.
  if (!raw.chunked) {
    throw Error(Exit::kUsage, path + " is a plain CTR file: it carries no tags to verify");
  }
  const unsigned long header_size = checked_region_size(common, raw, in);
  const Kms kms(kms_settings(common.kms_flags, KeyUse::kUnwrap));
  Summary summary{"verify", path, "", "chunked", 0, common.workers, 0};
  {
    Progress progress("verify", in.size(), show_progress(common));
    // The null output runs the same tag checks as decrypt and drops the plaintext, so there is
    // nothing to commit afterwards.
    read_chunked(common, kms, in, raw, header_size, nullptr, progress, summary);
    summary.seconds = progress.elapsed();
  }
  finish(common, summary);
}

}  // namespace qvx

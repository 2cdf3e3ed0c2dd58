#include "tools/qvx/commands.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <vector>

#include "quorvantix/ctr.h"
#include "quorvantix/ctr_mac.h"
#include "tools/qvx/errors.h"
#include "tools/qvx/files.h"
#include "tools/qvx/kms.h"
#include "tools/qvx/parts.h"
#include "tools/qvx/process.h"
#include "tools/qvx/progress.h"
#include "tools/qvx/raw_header.h"

namespace qvx {
namespace {

constexpr unsigned long kCtrBuffer = 16ul << 20;
constexpr unsigned long kTagSize = 16;
// The chunk buffers of all workers together stay below this (one chunk at
// least): a reader's memory follows the chunk size, not the file's.
constexpr unsigned long kBufferBudget = 512ul << 20;

struct Summary {
  std::string command, input, output, format;
  unsigned long bytes = 0;
  unsigned workers = 1;
  double seconds = 0;
};

void finish(const Common& common, const Summary& s) {
  const double rate = s.seconds > 0 ? static_cast<double>(s.bytes) / (1 << 20) / s.seconds : 0;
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

// with_kms runs a header constructor and explains a KMS failure.
template <class Make>
auto with_kms(const Kms& kms, Make make) {
  try {
    return make();
  } catch (const nlohmann::json::exception&) {
    throw Error(Exit::kKmsRejected, "the KMS sent an answer that is not a KMS document");
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    if (what.find("kms") != std::string::npos || what.find("decrypt data key failed") != std::string::npos) {
      kms.failure(what);
    }
    throw;
  }
}

unsigned long region_size(const Common& common, const RawHeader& raw) {
  if (common.header_size != 0) return common.header_size;
  return raw.chunked ? kChunkedHeaderSize : kCtrHeaderSize;
}

// checked_region_size is the header region a reader uses, checked against
// the file before any KMS call or allocation of its size.
unsigned long checked_region_size(const Common& common, const RawHeader& raw, const Input& file) {
  const unsigned long header_size = region_size(common, raw);
  check_region(raw, file, header_size, common.header_size != 0);
  if (raw.chunked && ends_inside_a_chunk(raw, file.size())) {
    throw Error(Exit::kTruncated, file.name() + " is truncated: it ends inside a chunk");
  }
  return header_size;
}

// check_extra refuses, before any KMS call, an --extra that is not UTF-8 or
// that cannot fit in the region even with an empty wrapped key.
void check_extra(const std::string& extra, unsigned long header_size) {
  std::size_t text = 0;
  try {
    text = nlohmann::json(extra).dump().size();
  } catch (const nlohmann::json::type_error&) {
    throw Error(Exit::kUsage, "--extra is not valid UTF-8");
  }
  if (text >= header_size) {
    throw Error(Exit::kUsage, "--extra does not fit in a header region of " + std::to_string(header_size) +
                                  " bytes");
  }
}

// ---- the chunked format ---------------------------------------------------

// run_chunk_parts splits the file's chunks between the workers. Each runs
// |work| on its own copy of |header| and its part's [begin, end) in the
// space of |partition|, which ends at header.*total; a part without a chunk
// start gets no call. |buffer| bounds the worker count.
template <class Partition>
void run_chunk_parts(const Common& common, const CtrMacHeader& header, Partition partition,
                     std::uint64_t CtrMacHeader::*total,
                     const std::function<void(CtrMacHeader&, unsigned long, unsigned long, const std::atomic<bool>&)>& work) {
  const unsigned long affordable = std::max(1ul, kBufferBudget / header.cipher_chunk_size);
  const unsigned long parts =
      std::max(1ul, std::min<unsigned long>({common.workers, header.chunk_count, affordable}));
  run_parts(parts, [&](unsigned long part, const std::atomic<bool>& stop) {
    CtrMacHeader mine = header;
    unsigned long begin = 0, end = mine.*total;
    (mine.*partition)(parts, part, begin);
    (mine.*partition)(parts, part + 1, end);
    if (begin < end) work(mine, begin, end, stop);
  });
}

// with_header_size gives a copy of |h| with another header region size, its
// geometry recomputed from the file's length.
CtrMacHeader with_header_size(const CtrMacHeader& h, unsigned long header_size) {
  CtrMacHeader other = h;
  other.header_size = header_size;
  unsigned long last = 0;
  if (other.cipher_to_plain_offset(other.cipher_total_size - 17, last) == 0) other.plain_total_size = last + 1;
  return other;
}

// first_chunk_verifies is true when chunk 0 of |file| passes its tag under |h|.
bool first_chunk_verifies(const CtrMacHeader& h, const Input& file) {
  CtrMacHeader copy = h;
  if (copy.header_size + 17 > copy.cipher_total_size || copy.header_size + 16 >= copy.cipher_chunk_size) return false;
  CtrMacDecrypter decrypter(copy, copy.header_size);
  unsigned long begin, end, written;
  decrypter.next_cipher_chunk(begin, end);
  std::vector<unsigned char> chunk(end - begin), out(end - begin);
  file.read_at(chunk.data(), chunk.size(), begin);
  return decrypter.decrypt_chunk_update(chunk.data(), chunk.size(), out.data(), &written) == 1;
}

// chunk_failure explains why chunk |id| of |file| failed.
[[noreturn]] void chunk_failure(const CtrMacHeader& h, const Input& file, unsigned long id, unsigned long begin,
                                unsigned long end) {
  if (id == 0) {
    // A region of another size moves every chunk: find the size it was written with.
    for (unsigned long size = 512; size <= (1ul << 20); size *= 2) {
      if (size != h.header_size && first_chunk_verifies(with_header_size(h, size), file)) {
        throw Error(Exit::kWrongHeaderSize, file.name() + " was written with --header-size " + std::to_string(size) +
                                                ", not " + std::to_string(h.header_size));
      }
    }
  }
  const std::string where = "chunk " + std::to_string(id) + " (bytes " + std::to_string(begin) + "-" +
                            std::to_string(end) + ")";
  if (id + 1 == h.chunk_count && end - begin < h.cipher_chunk_size && end == file.size()) {
    throw Error(Exit::kTruncated, file.name() + " is truncated inside " + where + ", or that chunk was modified");
  }
  throw Error(Exit::kTampered, file.name() + ": " + where + " failed authentication: the file was modified or damaged");
}

// parse_chunked has the KMS unwrap the key of a header that
// checked_region_size passed; only then is the region read whole.
CtrMacHeader parse_chunked(const Kms& kms, const Input& file, unsigned long header_size) {
  std::vector<char> region(header_size);
  file.read_at(region.data(), header_size, 0);
  try {
    return with_kms(kms, [&] { return CtrMacHeader(region.data(), header_size, file.size(), kms.client()); });
  } catch (const Error&) {
    throw;
  } catch (const std::runtime_error& e) {
    throw Error(Exit::kNotOurs, file.name() + " has a damaged header (" + e.what() + ")");
  }
}

// read_chunks verifies every chunk of |file| and, when |out| is given,
// writes the plaintext. One decrypter per part of cipher_partition.
void read_chunks(const Common& common, const CtrMacHeader& header, const Input& file, Output* out,
                 Progress& progress) {
  run_chunk_parts(common, header, &CtrMacHeader::cipher_partition, &CtrMacHeader::cipher_total_size,
                  [&](CtrMacHeader& mine, unsigned long begin, unsigned long end, const std::atomic<bool>& stop) {
    CtrMacDecrypter decrypter(mine, begin);
    // Decrypted in place; no chunk of the part is longer than the part.
    std::vector<unsigned char> buffer(std::min<unsigned long>(mine.cipher_chunk_size, end - begin));
    unsigned long cb, ce, pb, pe, written;
    while (!stop && decrypter.next_cipher_chunk(cb, ce) == 0 && cb < end) {
      decrypter.next_plain_chunk(pb, pe);
      if (file.read_at(buffer.data(), ce - cb, cb) != ce - cb) {
        throw Error(Exit::kTruncated, file.name() + " is truncated");
      }
      if (decrypter.decrypt_chunk_update(buffer.data(), ce - cb, buffer.data(), &written) != 1) {
        unsigned long id = 0;
        mine.cipher_chunk_id(cb, id);
        chunk_failure(mine, file, id, cb, ce);
      }
      if (out != nullptr) out->write_at(buffer.data(), written, pb);
      progress.add(ce - cb);
    }
  });
}

void encrypt_chunked(const Common& common, const EncryptOptions& options, const Kms& kms, const Input& in,
                     Output& out, Progress& progress) {
  const unsigned long header_size = common.header_size ? common.header_size : kChunkedHeaderSize;
  if (options.chunk_size <= header_size + 16) {
    throw Error(Exit::kUsage, "--chunk-size must be larger than the header size + 16");
  }
  CtrMacHeader header = with_kms(kms, [&] {
    return CtrMacHeader(options.bits == 128 ? "CTR-GMAC-128" : "CTR-GMAC-256", header_size, options.chunk_size,
                        in.size(), kms.client(), options.extra);
  });
  std::vector<char> region(header_size, 0);
  header.to_bytes(region.data());
  out.write_at(region.data(), region.size(), 0);

  run_chunk_parts(common, header, &CtrMacHeader::plain_partition, &CtrMacHeader::plain_total_size,
                  [&](CtrMacHeader& mine, unsigned long begin, unsigned long end, const std::atomic<bool>& stop) {
    CtrMacEncrypter encrypter(mine, begin);
    // Encrypted in place, the tag after it.
    std::vector<unsigned char> buffer(std::min<unsigned long>(mine.cipher_chunk_size, end - begin + kTagSize));
    unsigned long pb, pe, cb, ce, written;
    while (!stop && encrypter.next_plain_chunk(pb, pe) == 0 && pb < end) {
      encrypter.next_cipher_chunk(cb, ce);
      if (in.read_at(buffer.data(), pe - pb, pb) != pe - pb) {
        throw Error(Exit::kUnreadableInput, in.name() + " changed size while being read");
      }
      if (encrypter.encrypt_chunk_update(buffer.data(), pe - pb, buffer.data(), &written) != 1) {
        throw Error(Exit::kFailure, "encryption of chunk at byte " + std::to_string(cb) + " failed");
      }
      out.write_at(buffer.data(), written, cb);
      progress.add(pe - pb);
    }
  });
}

// ---- the plain CTR format -------------------------------------------------

// ctr_ranges streams [0, size) of |read| through one stream per worker,
// each at its own byte offset, into |write|.
template <class Stream, class Update>
void ctr_ranges(const Common& common, unsigned long size, const CtrHeader& header, Update update,
                const std::function<unsigned long(unsigned char*, unsigned long, unsigned long)>& read,
                const std::function<void(const unsigned char*, unsigned long, unsigned long)>& write,
                Progress& progress) {
  const unsigned long parts = std::max(1ul, std::min<unsigned long>(common.workers, size / (1 << 20) + 1));
  run_parts(parts, [&](unsigned long part, const std::atomic<bool>& stop) {
    const unsigned long begin = range_start(size, parts, part), end = range_start(size, parts, part + 1);
    Stream stream(header.mode, header.key, header.iv, begin);
    std::vector<unsigned char> buffer(std::min(kCtrBuffer, std::max(1ul, end - begin)));
    for (unsigned long at = begin; at < end && !stop;) {
      const unsigned long n = std::min<unsigned long>(buffer.size(), end - at);
      if (read(buffer.data(), n, at) != n) throw Error(Exit::kUnreadableInput, "the input changed size while being read");
      if (update(stream, buffer.data(), n) != 1) throw Error(Exit::kFailure, "CTR update failed");
      write(buffer.data(), n, at);
      progress.add(n);
      at += n;
    }
  });
}

void encrypt_ctr(const Common& common, const EncryptOptions& options, const Kms& kms, const Input& in,
                 Output& out, Progress& progress) {
  const unsigned long region_size = common.header_size ? common.header_size : kCtrHeaderSize;
  CtrHeader header = with_kms(kms, [&] {
    return CtrHeader(options.bits == 128 ? CTR_128 : CTR_256, region_size, kms.client(), options.extra);
  });
  // Zero padding: a reader finds the region's size where the zeros end.
  std::vector<char> region(region_size, 0);
  header.to_bytes(region.data());
  out.write_at(region.data(), region.size(), 0);
  ctr_ranges<CtrEncrypter>(
      common, in.size(), header, [](CtrEncrypter& s, unsigned char* p, unsigned long n) { return s.encrypt_update(p, n, p); },
      [&](unsigned char* p, unsigned long n, unsigned long at) { return in.read_at(p, n, at); },
      [&](const unsigned char* p, unsigned long n, unsigned long at) { out.write_at(p, n, at + region_size); }, progress);
}

void decrypt_ctr(const Common& common, const Kms& kms, const Input& in, const RawHeader& raw,
                 unsigned long region_size, Output& out, Progress& progress, Summary& summary) {
  // The text and its NUL are all the parser reads.
  std::vector<char> text(raw.text_end + 1);
  in.read_at(text.data(), text.size(), 0);
  const CtrHeader header = with_kms(kms, [&] { return CtrHeader(text.data(), text.size(), kms.client()); });
  summary.bytes = in.size() - region_size;
  ctr_ranges<CtrDecrypter>(
      common, summary.bytes, header,
      [](CtrDecrypter& s, unsigned char* p, unsigned long n) { return s.decrypt_update(p, n, p); },
      [&](unsigned char* p, unsigned long n, unsigned long at) { return in.read_at(p, n, at + region_size); },
      [&](const unsigned char* p, unsigned long n, unsigned long at) { out.write_at(p, n, at); }, progress);
}

}  // namespace

void encrypt(const Common& common, const EncryptOptions& options, const std::string& in_path,
             const std::string& out_path) {
  keep_keys_out_of_core_dumps();
  const InputFile in(in_path);
  // The chunked format has no room for an empty file: it is stored as plain CTR.
  const bool as_ctr = options.format == "ctr" || in.size() == 0;
  check_extra(options.extra, common.header_size ? common.header_size : as_ctr ? kCtrHeaderSize : kChunkedHeaderSize);
  const Kms kms(kms_settings(common.kms_flags));
  OutputFile out(out_path, in, common.force, 0644);
  Summary summary{"encrypt", in_path, out_path, options.format, in.size(), common.workers, 0};
  {
    Progress progress("encrypt", in.size(), show_progress(common));
    if (as_ctr) {
      summary.format = "ctr";
      encrypt_ctr(common, options, kms, in, out, progress);
    } else {
      encrypt_chunked(common, options, kms, in, out, progress);
    }
    progress.syncing();
    out.commit();
    summary.seconds = progress.elapsed();
  }
  finish(common, summary);
}

void decrypt(const Common& common, const std::string& in_path, const std::string& out_path) {
  keep_keys_out_of_core_dumps();
  const InputFile in(in_path);
  const RawHeader raw = read_raw_header(in, common.header_size);
  const unsigned long header_size = checked_region_size(common, raw, in);
  const Kms kms(kms_settings(common.kms_flags, KeyUse::kUnwrap));
  OutputFile out(out_path, in, common.force, 0600);
  Summary summary{"decrypt", in_path, out_path, raw.chunked ? "chunked" : "ctr", 0, common.workers, 0};
  {
    Progress progress("decrypt", in.size(), show_progress(common));
    if (raw.chunked) {
      const CtrMacHeader header = parse_chunked(kms, in, header_size);
      summary.bytes = header.plain_total_size;
      read_chunks(common, header, in, &out, progress);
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
  if (!raw.chunked) {
    throw Error(Exit::kUsage, path + " is a plain CTR file: it carries no tags to verify");
  }
  const unsigned long header_size = checked_region_size(common, raw, in);
  const Kms kms(kms_settings(common.kms_flags, KeyUse::kUnwrap));
  const CtrMacHeader header = parse_chunked(kms, in, header_size);
  Summary summary{"verify", path, "", "chunked", header.plain_total_size, common.workers, 0};
  {
    Progress progress("verify", in.size(), show_progress(common));
    read_chunks(common, header, in, nullptr, progress);
    summary.seconds = progress.elapsed();
  }
  finish(common, summary);
}

}  // namespace qvx

#include "tools/qvx/commands.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "quorvantix/ctr.h"
#include "quorvantix/ctr_mac.h"
#include "tools/qvx/errors.h"
#include "tools/qvx/files.h"
#include "tools/qvx/kms.h"
#include "tools/qvx/progress.h"

namespace qvx {
namespace {

constexpr char kMagic[] = "V3llumS3alF0rmat";
constexpr std::size_t kMagicSize = 16;
constexpr unsigned long kCtrBuffer = 16ul << 20;

// run_parts runs |work| on parts 0 .. parts - 1, one thread each, and
// rethrows the first failure.
void run_parts(unsigned long parts, const std::function<void(unsigned long)>& work) {
  std::vector<std::thread> threads;
  std::vector<std::exception_ptr> errors(parts);
  for (unsigned long p = 0; p < parts; ++p) {
    threads.emplace_back([&, p] {
      try {
        work(p);
      } catch (...) {
        errors[p] = std::current_exception();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

// The start of byte range |part| of |parts| over [0, size).
unsigned long range_start(unsigned long size, unsigned long parts, unsigned long part) {
  return static_cast<unsigned long>(static_cast<unsigned __int128>(size) * part / parts);
}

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

// The header document of |file| and the length of its text, read without
// the KMS. Throws kNotOurs.
struct RawHeader {
  nlohmann::json document;
  std::size_t text_end = 0;  // offset of the NUL after the text
  bool chunked = false;
};

RawHeader read_raw_header(const InputFile& file) {
  const unsigned long n = std::min(file.size(), kCtrHeaderSize);
  std::vector<char> region(n);
  file.read_at(region.data(), n, 0);
  if (n < kMagicSize + 1 || std::memcmp(region.data(), kMagic, kMagicSize) != 0) {
    throw Error(Exit::kNotOurs, file.path() + " is not a qvx file (no header)");
  }
  const auto nul = std::find(region.begin() + kMagicSize, region.end(), '\0');
  RawHeader raw;
  raw.text_end = static_cast<std::size_t>(nul - region.begin());
  try {
    raw.document = nlohmann::json::parse(region.begin() + kMagicSize, nul);
  } catch (const nlohmann::json::exception&) {
    throw Error(Exit::kNotOurs, file.path() + " has a damaged header");
  }
  if (!raw.document.is_object() || !raw.document.contains("mode") || !raw.document["mode"].is_string()) {
    throw Error(Exit::kNotOurs, file.path() + " has a damaged header");
  }
  raw.chunked = raw.document["mode"].get<std::string>().rfind("CTR-GMAC", 0) == 0;
  return raw;
}

// ---- the chunked format ---------------------------------------------------

// run_chunk_parts splits the file's chunks between up to common.workers
// threads. Each runs |work| on its own copy of |header| and its part's
// [begin, end) in the space of |partition|, which ends at header.*total;
// a part without a chunk start gets no call.
template <class Partition>
void run_chunk_parts(const Common& common, const CtrMacHeader& header, Partition partition,
                     std::uint64_t CtrMacHeader::*total,
                     const std::function<void(CtrMacHeader&, unsigned long, unsigned long)>& work) {
  const unsigned long parts = std::max(1ul, std::min<unsigned long>(common.workers, header.chunk_count));
  run_parts(parts, [&](unsigned long part) {
    CtrMacHeader mine = header;
    unsigned long begin = 0, end = mine.*total;
    (mine.*partition)(parts, part, begin);
    (mine.*partition)(parts, part + 1, end);
    if (begin < end) work(mine, begin, end);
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
bool first_chunk_verifies(const CtrMacHeader& h, const InputFile& file) {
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
[[noreturn]] void chunk_failure(const CtrMacHeader& h, const InputFile& file, unsigned long id, unsigned long begin,
                                unsigned long end) {
  if (id == 0) {
    // A region of another size moves every chunk: find the size it was written with.
    for (unsigned long size = 512; size <= (1ul << 20); size *= 2) {
      if (size != h.header_size && first_chunk_verifies(with_header_size(h, size), file)) {
        throw Error(Exit::kWrongHeaderSize, file.path() + " was written with --header-size " + std::to_string(size) +
                                                ", not " + std::to_string(h.header_size));
      }
    }
  }
  const std::string where = "chunk " + std::to_string(id) + " (bytes " + std::to_string(begin) + "-" +
                            std::to_string(end) + ")";
  if (id + 1 == h.chunk_count && end - begin < h.cipher_chunk_size && end == file.size()) {
    throw Error(Exit::kTruncated, file.path() + " is truncated inside " + where + ", or that chunk was modified");
  }
  throw Error(Exit::kTampered, file.path() + ": " + where + " failed authentication: the file was modified or damaged");
}

CtrMacHeader parse_chunked(const Kms& kms, const InputFile& file, const RawHeader& raw, unsigned long header_size) {
  if (raw.text_end + 1 > header_size) {
    throw Error(Exit::kWrongHeaderSize, file.path() + " has a header longer than --header-size " +
                                            std::to_string(header_size));
  }
  std::vector<char> region(header_size);
  file.read_at(region.data(), header_size, 0);
  try {
    return with_kms(kms, [&] { return CtrMacHeader(region.data(), header_size, file.size(), kms.client()); });
  } catch (const Error&) {
    throw;
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    if (what.find("cipher_total_size is invalid") != std::string::npos) {
      throw Error(Exit::kTruncated, file.path() + " is truncated: it ends inside a chunk");
    }
    if (what.find("cipher_chunk_size is invalid") != std::string::npos) {
      throw Error(Exit::kWrongHeaderSize, file.path() + ": the header size does not fit its chunk size");
    }
    throw Error(Exit::kNotOurs, file.path() + " has a damaged header (" + what + ")");
  }
}

// read_chunks verifies every chunk of |file| and, when |out| is given,
// writes the plaintext. One decrypter per part of cipher_partition.
void read_chunks(const Common& common, const CtrMacHeader& header, const InputFile& file, OutputFile* out,
                 Progress& progress) {
  run_chunk_parts(common, header, &CtrMacHeader::cipher_partition, &CtrMacHeader::cipher_total_size,
                  [&](CtrMacHeader& mine, unsigned long begin, unsigned long end) {
    CtrMacDecrypter decrypter(mine, begin);
    std::vector<unsigned char> buffer(mine.cipher_chunk_size);  // decrypted in place
    unsigned long cb, ce, pb, pe, written;
    while (decrypter.next_cipher_chunk(cb, ce) == 0 && cb < end) {
      decrypter.next_plain_chunk(pb, pe);
      if (file.read_at(buffer.data(), ce - cb, cb) != ce - cb) {
        throw Error(Exit::kTruncated, file.path() + " is truncated");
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

void encrypt_chunked(const Common& common, const EncryptOptions& options, const Kms& kms, const InputFile& in,
                     OutputFile& out, Progress& progress) {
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
                  [&](CtrMacHeader& mine, unsigned long begin, unsigned long end) {
    CtrMacEncrypter encrypter(mine, begin);
    std::vector<unsigned char> buffer(mine.cipher_chunk_size);  // encrypted in place, tag after it
    unsigned long pb, pe, cb, ce, written;
    while (encrypter.next_plain_chunk(pb, pe) == 0 && pb < end) {
      encrypter.next_cipher_chunk(cb, ce);
      if (in.read_at(buffer.data(), pe - pb, pb) != pe - pb) {
        throw Error(Exit::kUnreadableInput, in.path() + " changed size while being read");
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
  run_parts(parts, [&](unsigned long part) {
    const unsigned long begin = range_start(size, parts, part), end = range_start(size, parts, part + 1);
    Stream stream(header.mode, header.key, header.iv, begin);
    std::vector<unsigned char> buffer(std::min(kCtrBuffer, std::max(1ul, end - begin)));
    for (unsigned long at = begin; at < end;) {
      const unsigned long n = std::min<unsigned long>(buffer.size(), end - at);
      if (read(buffer.data(), n, at) != n) throw Error(Exit::kUnreadableInput, "the input changed size while being read");
      if (update(stream, buffer.data(), n) != 1) throw Error(Exit::kFailure, "CTR update failed");
      write(buffer.data(), n, at);
      progress.add(n);
      at += n;
    }
  });
}

void encrypt_ctr(const Common& common, const EncryptOptions& options, const Kms& kms, const InputFile& in,
                 OutputFile& out, Progress& progress) {
  const unsigned long region_size = common.header_size ? common.header_size : kCtrHeaderSize;
  CtrHeader header = with_kms(kms, [&] {
    return CtrHeader(options.bits == 128 ? CTR_128 : CTR_256, region_size, kms.client(), options.extra);
  });
  std::vector<char> region(region_size, 0);
  header.to_bytes(region.data());
  out.write_at(region.data(), region.size(), 0);
  ctr_ranges<CtrEncrypter>(
      common, in.size(), header, [](CtrEncrypter& s, unsigned char* p, unsigned long n) { return s.encrypt_update(p, n, p); },
      [&](unsigned char* p, unsigned long n, unsigned long at) { return in.read_at(p, n, at); },
      [&](const unsigned char* p, unsigned long n, unsigned long at) { out.write_at(p, n, at + region_size); }, progress);
}

}  // namespace

void encrypt(const Common& common, const EncryptOptions& options, const std::string& in_path,
             const std::string& out_path) {
  const InputFile in(in_path);
  const Kms kms(kms_settings(common.kms_flags));
  OutputFile out(out_path, in, common.force, 0644);
  Summary summary{"encrypt", in_path, out_path, options.format, in.size(), common.workers, 0};
  {
    Progress progress("encrypt", in.size(), show_progress(common));
    // The chunked format has no room for an empty file: it is stored as plain CTR.
    if (options.format == "ctr" || in.size() == 0) {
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
  const InputFile in(in_path);
  const RawHeader raw = read_raw_header(in);
  const Kms kms(kms_settings(common.kms_flags, KeyUse::kUnwrap));
  OutputFile out(out_path, in, common.force, 0600);
  Summary summary{"decrypt", in_path, out_path, raw.chunked ? "chunked" : "ctr", 0, common.workers, 0};
  {
    Progress progress("decrypt", in.size(), show_progress(common));
    if (raw.chunked) {
      const CtrMacHeader header =
          parse_chunked(kms, in, raw, common.header_size ? common.header_size : kChunkedHeaderSize);
      summary.bytes = header.plain_total_size;
      read_chunks(common, header, in, &out, progress);
    } else {
      const unsigned long region_size = common.header_size ? common.header_size : kCtrHeaderSize;
      if (in.size() < region_size || raw.text_end + 1 > region_size) {
        throw Error(Exit::kWrongHeaderSize, in_path + " is shorter than its header region of " +
                                                std::to_string(region_size) + " bytes");
      }
      std::vector<char> region(region_size);
      in.read_at(region.data(), region_size, 0);
      const CtrHeader header = with_kms(kms, [&] { return CtrHeader(region.data(), region_size, kms.client()); });
      summary.bytes = in.size() - region_size;
      ctr_ranges<CtrDecrypter>(
          common, summary.bytes, header,
          [](CtrDecrypter& s, unsigned char* p, unsigned long n) { return s.decrypt_update(p, n, p); },
          [&](unsigned char* p, unsigned long n, unsigned long at) { return in.read_at(p, n, at + region_size); },
          [&](const unsigned char* p, unsigned long n, unsigned long at) { out.write_at(p, n, at); }, progress);
    }
    progress.syncing();
    out.commit();
    summary.seconds = progress.elapsed();
  }
  finish(common, summary);
}

void verify(const Common& common, const std::string& path) {
  const InputFile in(path);
  const RawHeader raw = read_raw_header(in);
  if (!raw.chunked) {
    throw Error(Exit::kUsage, path + " is a plain CTR file: it carries no tags to verify");
  }
  const Kms kms(kms_settings(common.kms_flags, KeyUse::kUnwrap));
  const CtrMacHeader header = parse_chunked(kms, in, raw, common.header_size ? common.header_size : kChunkedHeaderSize);
  Summary summary{"verify", path, "", "chunked", header.plain_total_size, common.workers, 0};
  {
    Progress progress("verify", in.size(), show_progress(common));
    read_chunks(common, header, in, nullptr, progress);
    summary.seconds = progress.elapsed();
  }
  finish(common, summary);
}

void inspect(const Common& common, const std::string& path) {
  const InputFile in(path);
  const RawHeader raw = read_raw_header(in);
  const nlohmann::json& doc = raw.document;
  nlohmann::json out = {{"input", path}, {"bytes", in.size()}, {"mode", doc["mode"]}};
  out["format"] = raw.chunked ? "chunked" : "ctr";
  if (doc.contains("file_timestamp")) out["file_timestamp"] = doc["file_timestamp"];
  if (doc.contains("extra")) out["extra"] = doc["extra"];
  if (raw.chunked) {
    CtrMacHeader h;
    h.header_size = common.header_size ? common.header_size : kChunkedHeaderSize;
    h.cipher_chunk_size = doc.value("cipher_chunk_size", 16ul << 20);
    h.plain_chunk_size = h.cipher_chunk_size - 16;
    h.cipher_total_size = in.size();
    h.chunk_count = (in.size() + h.cipher_chunk_size - 1) / h.cipher_chunk_size;
    unsigned long last = 0;
    const bool whole = in.size() > h.header_size + 16 && h.cipher_chunk_size > h.header_size + 16 &&
                       h.cipher_to_plain_offset(in.size() - 17, last) == 0;
    h.plain_total_size = whole ? last + 1 : 0;
    out["header_size"] = h.header_size;
    out["cipher_chunk_size"] = h.cipher_chunk_size;
    out["chunk_count"] = h.chunk_count;
    out["plain_size"] = h.plain_total_size;
    nlohmann::json chunks = nlohmann::json::array();
    for (unsigned long k = 0; whole && k < h.chunk_count; ++k) {
      unsigned long pb, pe, cb, ce;
      h.plain_chunk_range(k, pb, pe);
      h.cipher_chunk_range(k, cb, ce);
      chunks.push_back({{"chunk", k}, {"cipher", {cb, ce}}, {"plain", {pb, pe}}});
    }
    out["chunks"] = chunks;
    if (!whole) out["warning"] = "the file ends inside a chunk";
  } else {
    out["header_size"] = kCtrHeaderSize;
    out["plain_size"] = in.size() > kCtrHeaderSize ? in.size() - kCtrHeaderSize : 0;
  }
  if (common.json) {
    std::cout << out.dump() << std::endl;
    return;
  }
  std::cout << "file:            " << path << " (" << in.size() << " bytes)\n"
            << "format:          " << out["format"].get<std::string>() << ", mode " << doc["mode"].get<std::string>() << "\n";
  if (doc.contains("file_timestamp") && doc["file_timestamp"].is_number_unsigned()) {
    const std::time_t t = doc["file_timestamp"].get<std::time_t>();
    char when[64];
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", std::gmtime(&t));
    std::cout << "written:         " << when << "\n";
  }
  if (doc.contains("extra")) std::cout << "extra:           " << doc["extra"].dump() << "\n";
  std::cout << "header region:   " << out["header_size"] << " bytes\n"
            << "plain size:      " << out["plain_size"] << " bytes\n";
  if (raw.chunked) {
    std::cout << "chunk size:      " << out["cipher_chunk_size"] << " bytes (16 of them the tag)\n"
              << "chunks:          " << out["chunk_count"] << "\n";
    const auto& chunks = out["chunks"];
    for (std::size_t k = 0; k < chunks.size(); ++k) {
      if (k == 3 && chunks.size() > 6) {
        std::cout << "  ...\n";
        k = chunks.size() - 3;
      }
      const auto& c = chunks[k];
      std::cout << "  chunk " << c["chunk"] << ": file bytes [" << c["cipher"][0] << ", " << c["cipher"][1]
                << "), plain bytes [" << c["plain"][0] << ", " << c["plain"][1] << ")\n";
    }
    if (out.contains("warning")) std::cout << "warning:         " << out["warning"].get<std::string>() << "\n";
  }
}

}  // namespace qvx

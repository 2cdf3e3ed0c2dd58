#include "tools/qvx-mpi/job.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "quorvantix/chunk_geometry.h"
#include "quorvantix/ctr.h"
#include "quorvantix/ctr_mac.h"
#include "tools/qvx-mpi/agreement.h"
#include "tools/qvx-mpi/header_steps.h"
#include "tools/qvx-mpi/mpi_output.h"
#include "tools/qvx-mpi/rank_parts.h"
#include "tools/qvx-mpi/shared_key.h"
#include "tools/qvx/errors.h"
#include "tools/qvx/kms.h"
#include "tools/qvx/parts.h"
#include "tools/qvx/raw_header.h"
#include "tools/qvx/settings.h"

namespace qvx_mpi {
namespace {

using qvx::Error;
using qvx::Exit;

constexpr unsigned long kCtrBuffer = 16ul << 20;

// injected_failure is the test hook: QVX_MPI_TEST_FAIL_RANK=R makes rank R
// fail once it has written its share, as a full disk or a lost node would.
void injected_failure(const Job& job) {
  const char* rank = std::getenv("QVX_MPI_TEST_FAIL_RANK");
  if (rank != nullptr && *rank != '\0' && std::atoi(rank) == job.rank) {
    throw Error(Exit::kFailure, "injected failure (QVX_MPI_TEST_FAIL_RANK)");
  }
}

// thread_parts cuts this rank's share of the chunks (the header's partition
// between the ranks) into up to |threads| runs of chunks, one per thread.
std::vector<quorvantix::Part> thread_parts(const Job& job, unsigned threads, const quorvantix::ChunkGeometry& geometry) {
  const auto mine = geometry.part(static_cast<unsigned long>(job.ranks), static_cast<unsigned long>(job.rank));
  const IdSpan span{mine->first_chunk, mine->end_chunk};
  const unsigned long n = std::max(1ul, std::min<unsigned long>(threads, span.size()));
  std::vector<quorvantix::Part> parts;
  for (unsigned long t = 0; t < n; ++t) {
    const IdSpan run = split_span(span, n, t);
    if (run.size() != 0) parts.push_back(*geometry.chunk_run(run.first, run.last));
  }
  return parts;
}

// run_rank_chunks runs |work| on each of this rank's runs of chunks, one
// thread each.
void run_rank_chunks(const Job& job, unsigned threads, const CtrMacHeader& header,
                     const std::function<void(const quorvantix::Part&, const std::atomic<bool>&)>& work) {
  const std::vector<quorvantix::Part> parts = thread_parts(job, threads, header.geometry());
  qvx::run_parts(parts.size(), [&](unsigned long t, const std::atomic<bool>& stop) { work(parts[t], stop); });
}

void encrypt_chunks(const Job& job, unsigned threads, const CtrMacHeader& header, const MpiFile& in, MpiOutput& out) {
  run_rank_chunks(job, threads, header, [&](const quorvantix::Part& part, const std::atomic<bool>& stop) {
    CtrMacEncrypter encrypter(header, part.plain.begin);
    std::vector<unsigned char> buffer(header.cipher_chunk_size);  // encrypted in place, tag after it
    quorvantix::for_each_chunk(header.geometry(), part, [&](const quorvantix::Chunk& chunk) {
      if (stop) return false;
      const unsigned long n = chunk.plain.size();
      unsigned long written = 0;
      if (in.read_at(buffer.data(), n, chunk.plain.begin) != n) {
        throw Error(Exit::kUnreadableInput, in.name() + " changed size while being read");
      }
      if (encrypter.encrypt_chunk_update(buffer.data(), n, buffer.data(), &written) != 1) {
        throw Error(Exit::kFailure, "encryption of chunk at byte " + std::to_string(chunk.cipher.begin) + " failed");
      }
      out.write_at(buffer.data(), written, chunk.cipher.begin);
      return true;
    });
  });
}

// read_chunks verifies this rank's chunks and, when |out| is given, writes
// their plaintext.
void read_chunks(const Job& job, unsigned threads, const CtrMacHeader& header, const MpiFile& in, MpiOutput* out) {
  run_rank_chunks(job, threads, header, [&](const quorvantix::Part& part, const std::atomic<bool>& stop) {
    CtrMacDecrypter decrypter(header, part.cipher.begin);
    std::vector<unsigned char> buffer(header.cipher_chunk_size);  // decrypted in place
    quorvantix::for_each_chunk(header.geometry(), part, [&](const quorvantix::Chunk& chunk) {
      if (stop) return false;
      const unsigned long n = chunk.cipher.size();
      unsigned long written = 0;
      if (in.read_at(buffer.data(), n, chunk.cipher.begin) != n) throw Error(Exit::kTruncated, in.name() + " is truncated");
      if (decrypter.decrypt_chunk_update(buffer.data(), n, buffer.data(), &written) != 1) {
        chunk_failure(header, in, chunk.id, chunk.cipher.begin, chunk.cipher.end);
      }
      if (out != nullptr) out->write_at(buffer.data(), written, chunk.plain.begin);
      return true;
    });
  });
}

// ctr_share streams this rank's share of [0, size) through one stream per
// thread: |read| and |write| take payload offsets.
template <class Stream, class Update>
void ctr_share(const Job& job, unsigned threads, unsigned long size, const StreamKey& key, Update update,
               const std::function<unsigned long(unsigned char*, unsigned long, unsigned long)>& read,
               const std::function<void(const unsigned char*, unsigned long, unsigned long)>& write) {
  const unsigned long ranks = static_cast<unsigned long>(job.ranks), rank = static_cast<unsigned long>(job.rank);
  const unsigned long first = byte_share(0, size, ranks, rank), last = byte_share(0, size, ranks, rank + 1);
  const unsigned long n = std::max(1ul, std::min<unsigned long>(threads, (last - first) / (1 << 20) + 1));
  qvx::run_parts(n, [&](unsigned long t, const std::atomic<bool>& stop) {
    const unsigned long begin = byte_share(first, last, n, t), end = byte_share(first, last, n, t + 1);
    if (begin == end) return;
    Stream stream(key.mode, key.key, key.iv, begin);
    std::vector<unsigned char> buffer(std::min(kCtrBuffer, end - begin));
    for (unsigned long at = begin; at < end && !stop;) {
      const unsigned long len = std::min<unsigned long>(buffer.size(), end - at);
      if (read(buffer.data(), len, at) != len) {
        throw Error(Exit::kUnreadableInput, "the input changed size while being read");
      }
      if (update(stream, buffer.data(), len) != 1) throw Error(Exit::kFailure, "CTR update failed");
      write(buffer.data(), len, at);
      at += len;
    }
  });
}

StreamKey stream_key(const CtrHeader& header) {
  StreamKey key;
  key.mode = header.mode;
  std::memcpy(key.key, header.key, sizeof key.key);
  std::memcpy(key.iv, header.iv, sizeof key.iv);
  return key;
}

// share_header gives every rank rank 0's header (a CtrMacHeader or a
// StreamKey). By default it is broadcast, key included; with --kms-per-rank
// only |region| is, and every other rank has |parse| unwrap the key with its
// own KMS request.
template <class Header>
void share_header(const Job& job, Header& header, std::vector<char>& region,
                  const std::function<void(const std::vector<char>&, Header&)>& parse) {
  if (!job.kms_per_rank) {
    SecretBytes bytes;
    if (job.leader()) pack(header, bytes);
    broadcast(job.comm, 0, bytes);
    if (!job.leader()) unpack(bytes, header);
    return;
  }
  broadcast(job.comm, 0, region);
  agreed(job.comm, [&] {
    if (!job.leader()) parse(region, header);
  });
}

// The KMS as this rank meets it: rank 0 always, every rank with --kms-per-rank.
// Only rank 0 of an encrypt job wraps; every other request unwraps.
std::unique_ptr<qvx::Kms> kms_for(const Job& job, const qvx::Common& common, qvx::KeyUse use) {
  if (!job.leader() && !job.kms_per_rank) return nullptr;
  return std::make_unique<qvx::Kms>(qvx::kms_settings(common.kms_flags, job.leader() ? use : qvx::KeyUse::kUnwrap));
}

// require_regular_file refuses a directory or a device as the input.
void require_regular_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw Error(Exit::kUnreadableInput, "cannot read " + path + ": " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) throw Error(Exit::kUnreadableInput, "cannot read " + path + ": not a regular file");
}

// Opening the input, agreed: rank 0 checks it is a regular file, the
// settings give each rank that needs one its KMS, then every rank opens it.
std::unique_ptr<MpiFile> open_input(const Job& job, const qvx::Common& common, const std::string& path,
                                    qvx::KeyUse use, std::unique_ptr<qvx::Kms>& kms) {
  agreed(job.comm, [&] {
    if (job.leader()) require_regular_file(path);
    kms = kms_for(job, common, use);
  });
  return MpiFile::open(job.comm, path, MPI_MODE_RDONLY, job.hints, path, job.serialized);
}

struct Summary {
  std::string command, input, output, format;
  unsigned long bytes = 0;
  double seconds = 0;
};

void report(const Job& job, const qvx::Common& common, const Summary& s) {
  if (!job.leader()) return;
  const double rate = s.seconds > 0 ? static_cast<double>(s.bytes) / (1 << 20) / s.seconds : 0;
  if (common.json) {
    nlohmann::json doc = {{"command", s.command}, {"input", s.input},     {"format", s.format},
                          {"bytes", s.bytes},     {"ranks", job.ranks},   {"threads", common.workers},
                          {"seconds", s.seconds}, {"mib_per_second", rate}, {"ok", true}};
    if (!s.output.empty()) doc["output"] = s.output;
    std::cout << doc.dump() << std::endl;
  } else if (!common.quiet) {
    std::cerr << "qvx-mpi: " << s.command << " " << s.input << (s.output.empty() ? "" : " -> " + s.output) << ": "
              << s.bytes << " bytes in " << s.seconds << " s (" << rate << " MiB/s), " << s.format << ", "
              << job.ranks << " ranks x " << common.workers << " threads\n";
  }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Reading is what decrypt and verify know once the header has been read.
struct Reading {
  std::unique_ptr<qvx::Kms> kms;
  std::unique_ptr<MpiFile> input;
  unsigned long chunked = 0;  // 1 for the chunked format
  std::vector<char> region;   // rank 0, and every rank with --kms-per-rank
  CtrMacHeader header;        // chunked
  StreamKey stream;           // plain CTR
  unsigned long payload = 0;  // plain CTR: bytes after the region
  unsigned long region_size = 0;
};

// start_reading opens the input; rank 0 reads and checks its header before
// any KMS request, and tells the others the format and the region's size.
void start_reading(const Job& job, const qvx::Common& common, const std::string& path, Reading& r) {
  r.input = open_input(job, common, path, qvx::KeyUse::kUnwrap, r.kms);
  agreed(job.comm, [&] {
    if (!job.leader()) return;
    const qvx::RawHeader raw = qvx::read_raw_header(*r.input, common.header_size);
    r.chunked = raw.chunked ? 1 : 0;
    r.region_size = common.header_size ? common.header_size : raw.chunked ? qvx::kChunkedHeaderSize : qvx::kCtrHeaderSize;
    qvx::check_region(raw, *r.input, r.region_size, common.header_size != 0);
    if (raw.chunked && qvx::ends_inside_a_chunk(raw, r.input->size())) {
      throw Error(Exit::kTruncated, path + " is truncated: it ends inside a chunk");
    }
  });
  MPI_Bcast(&r.chunked, 1, MPI_UNSIGNED_LONG, 0, job.comm);
  MPI_Bcast(&r.region_size, 1, MPI_UNSIGNED_LONG, 0, job.comm);
}

// read_key has rank 0 read the header, with the job's KMS request, and
// gives every rank the key.
void read_key(const Job& job, const std::string& path, Reading& r) {
  const unsigned long size = r.input->size();
  const unsigned long region_size = r.region_size;
  agreed(job.comm, [&] {
    if (!job.leader()) return;
    r.region.assign(region_size, 0);  // zeros past the end of a short file
    r.input->read_at(r.region.data(), r.region.size(), 0);
    if (r.chunked) {
      r.header = read_chunked_header(*r.kms, r.region, size, path);
    } else {
      r.stream = stream_key(read_ctr_header(*r.kms, r.region, path));
    }
  });
  if (r.chunked) {
    share_header<CtrMacHeader>(job, r.header, r.region, [&](const std::vector<char>& region, CtrMacHeader& h) {
      h = read_chunked_header(*r.kms, region, size, path);
    });
  } else {
    r.payload = size - region_size;
    share_header<StreamKey>(job, r.stream, r.region, [&](const std::vector<char>& region, StreamKey& key) {
      const StreamKey parsed = stream_key(read_ctr_header(*r.kms, region, path));
      key.mode = parsed.mode;
      std::memcpy(key.key, parsed.key, sizeof key.key);
      std::memcpy(key.iv, parsed.iv, sizeof key.iv);
    });
  }
}

}  // namespace

void encrypt(const Job& job, const qvx::Common& common, const qvx::EncryptOptions& options, const std::string& in_path,
             const std::string& out_path) {
  std::unique_ptr<qvx::Kms> kms;
  const auto in = open_input(job, common, in_path, qvx::KeyUse::kWrap, kms);
  MpiOutput out(job, out_path, in_path, common.force, 0644);
  const auto start = std::chrono::steady_clock::now();
  const unsigned long size = in->size();
  // The chunked format has no room for an empty file: it is stored as plain CTR.
  const bool chunked = options.format != "ctr" && size > 0;
  const unsigned long region_size =
      common.header_size ? common.header_size : chunked ? qvx::kChunkedHeaderSize : qvx::kCtrHeaderSize;

  std::vector<char> region;
  CtrMacHeader header;
  StreamKey stream;
  agreed(job.comm, [&] {
    if (!job.leader()) return;
    region.assign(region_size, 0);
    if (chunked) {
      header = new_chunked_header(*kms, options, region_size, size);
      header.to_bytes(region.data());
    } else {
      CtrHeader ctr = new_ctr_header(*kms, options, region_size);
      ctr.to_bytes(region.data());
      stream = stream_key(ctr);
    }
  });
  if (chunked) {
    unsigned long total = header.cipher_total_size;
    MPI_Bcast(&total, 1, MPI_UNSIGNED_LONG, 0, job.comm);
    share_header<CtrMacHeader>(job, header, region, [&](const std::vector<char>& r, CtrMacHeader& h) {
      h = read_chunked_header(*kms, r, total, in_path);
    });
  } else {
    share_header<StreamKey>(job, stream, region, [&](const std::vector<char>& r, StreamKey& key) {
      const StreamKey parsed = stream_key(read_ctr_header(*kms, r, in_path));
      key.mode = parsed.mode;
      std::memcpy(key.key, parsed.key, sizeof key.key);
      std::memcpy(key.iv, parsed.iv, sizeof key.iv);
    });
  }

  agreed(job.comm, [&] {
    if (job.leader()) out.write_at(region.data(), region.size(), 0);
    if (chunked) {
      encrypt_chunks(job, common.workers, header, *in, out);
    } else {
      ctr_share<CtrEncrypter>(
          job, common.workers, size, stream,
          [](CtrEncrypter& s, unsigned char* p, unsigned long n) { return s.encrypt_update(p, n, p); },
          [&](unsigned char* p, unsigned long n, unsigned long at) { return in->read_at(p, n, at); },
          [&](const unsigned char* p, unsigned long n, unsigned long at) { out.write_at(p, n, at + region_size); });
    }
    injected_failure(job);
  });
  out.commit();
  const double seconds = seconds_since(start);
  report(job, common, {"encrypt", in_path, out_path, chunked ? "chunked" : "ctr", size, seconds});
}

void decrypt(const Job& job, const qvx::Common& common, const std::string& in_path, const std::string& out_path) {
  Reading r;
  start_reading(job, common, in_path, r);
  MpiOutput out(job, out_path, in_path, common.force, 0600);
  const auto start = std::chrono::steady_clock::now();
  read_key(job, in_path, r);
  const unsigned long region_size = r.input->size() - r.payload;
  agreed(job.comm, [&] {
    if (r.chunked) {
      read_chunks(job, common.workers, r.header, *r.input, &out);
    } else {
      ctr_share<CtrDecrypter>(
          job, common.workers, r.payload, r.stream,
          [](CtrDecrypter& s, unsigned char* p, unsigned long n) { return s.decrypt_update(p, n, p); },
          [&](unsigned char* p, unsigned long n, unsigned long at) { return r.input->read_at(p, n, at + region_size); },
          [&](const unsigned char* p, unsigned long n, unsigned long at) { out.write_at(p, n, at); });
    }
    injected_failure(job);
  });
  out.commit();
  const double seconds = seconds_since(start);
  report(job, common,
         {"decrypt", in_path, out_path, r.chunked ? "chunked" : "ctr",
          r.chunked ? r.header.plain_total_size : r.payload, seconds});
}

void verify(const Job& job, const qvx::Common& common, const std::string& path) {
  Reading r;
  start_reading(job, common, path, r);
  if (!r.chunked) {
    agreed(job.comm, [&] {
      if (job.leader()) throw Error(Exit::kUsage, path + " is a plain CTR file: it carries no tags to verify");
    });
  }
  const auto start = std::chrono::steady_clock::now();
  read_key(job, path, r);
  agreed(job.comm, [&] {
    read_chunks(job, common.workers, r.header, *r.input, nullptr);
    injected_failure(job);
  });
  report(job, common, {"verify", path, "", "chunked", r.header.plain_total_size, seconds_since(start)});
}

}  // namespace qvx_mpi

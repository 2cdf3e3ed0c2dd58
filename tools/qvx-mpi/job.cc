#include "tools/qvx-mpi/job.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "quorvantix/chunk_geometry.h"
#include "quorvantix/ctr.h"
#include "quorvantix/ctr_mac.h"
#include "tools/qvx-mpi/agreement.h"
#include "tools/qvx-mpi/mpi_output.h"
#include "tools/qvx-mpi/rank_parts.h"
#include "tools/qvx-mpi/shared_key.h"
#include "tools/qvx/chunked.h"
#include "tools/qvx/errors.h"
#include "tools/qvx/headers.h"
#include "tools/qvx/kms.h"
#include "tools/qvx/parts.h"
#include "tools/qvx/plain_ctr.h"
#include "tools/qvx/progress.h"
#include "tools/qvx/raw_header.h"
#include "tools/qvx/settings.h"

namespace qvx_mpi {
namespace {

using qvx::Error;
using qvx::Exit;

// injected_failure is the test hook: QVX_MPI_TEST_FAIL_RANK=R makes rank R
// fail once it has written its share, as a full disk or a lost node would.
void injected_failure(const Job& job) {
  const char* rank = std::getenv("QVX_MPI_TEST_FAIL_RANK");
  if (rank != nullptr && *rank != '\0' && std::atoi(rank) == job.rank) {
    throw Error(Exit::kFailure, "injected failure (QVX_MPI_TEST_FAIL_RANK)");
  }
}

// ---- the work of one rank -------------------------------------------------

// thread_parts cuts this rank's share of the chunks (the header's partition
// between the ranks) into runs of chunks, one per thread.
std::vector<quorvantix::Part> thread_parts(const Job& job, unsigned threads, const quorvantix::ChunkGeometry& geometry) {
  const auto mine = geometry.part(static_cast<unsigned long>(job.ranks), static_cast<unsigned long>(job.rank));
  const IdSpan span{mine->first_chunk, mine->end_chunk};
  const unsigned long n = std::max(1ul, std::min(qvx::chunk_workers(geometry, threads), span.size()));
  std::vector<quorvantix::Part> parts;
  for (unsigned long t = 0; t < n; ++t) {
    const IdSpan run = split_span(span, n, t);
    if (run.size() != 0) parts.push_back(*geometry.chunk_run(run.first, run.last));
  }
  return parts;
}

// read_ahead keeps a rank within (threads + 1) chunk buffers: one thread
// reads its next chunk while it works (two buffers), more threads take one
// buffer each.
qvx::ReadAhead read_ahead(const qvx::Common& common) {
  return common.workers == 1 ? qvx::ReadAhead::kYes : qvx::ReadAhead::kNo;
}

// run_rank_chunks runs |work| on each of this rank's runs of chunks, one
// thread each.
void run_rank_chunks(const Job& job, unsigned threads, const CtrMacHeader& header,
                     const std::function<void(const quorvantix::ChunkGeometry&, const quorvantix::Part&,
                                              const std::atomic<bool>&)>& work) {
  const quorvantix::ChunkGeometry geometry = header.geometry();
  const std::vector<quorvantix::Part> parts = thread_parts(job, threads, geometry);
  qvx::run_parts(parts.size(), [&](unsigned long t, const std::atomic<bool>& stop) { work(geometry, parts[t], stop); });
}

// run_rank_bytes runs |work| on this rank's share of a plain CTR payload of
// |size| bytes, cut into ranges of about a MiB at least, one thread each.
void run_rank_bytes(const Job& job, unsigned threads, unsigned long size,
                    const std::function<void(unsigned long, unsigned long, const std::atomic<bool>&)>& work) {
  const unsigned long ranks = static_cast<unsigned long>(job.ranks), rank = static_cast<unsigned long>(job.rank);
  const unsigned long first = byte_share(0, size, ranks, rank), last = byte_share(0, size, ranks, rank + 1);
  const unsigned long n = qvx::ctr_workers(last - first, threads);
  qvx::run_parts(n, [&](unsigned long t, const std::atomic<bool>& stop) {
    work(byte_share(first, last, n, t), byte_share(first, last, n, t + 1), stop);
  });
}

// ---- the key ---------------------------------------------------------------

// The KMS as this rank meets it: rank 0 always, every rank with
// --kms-per-rank. Only rank 0 of an encrypt job wraps; every other request
// unwraps.
std::unique_ptr<qvx::Kms> kms_for(const Job& job, const qvx::Common& common, qvx::KeyUse use) {
  if (!job.leader() && !job.kms_per_rank) return nullptr;
  return std::make_unique<qvx::Kms>(qvx::kms_settings(common.kms_flags, job.leader() ? use : qvx::KeyUse::kUnwrap));
}

// unwrap_here has this rank's own KMS unwrap |shared|'s key.
template <class Header>
void unwrap_here(const qvx::Kms& kms, SharedHeader<Header>& shared) {
  std::vector<unsigned char> key;
  KmsFailure failure;
  if (kms.client().decrypt(shared.wrapped_key, key, failure) != 1) kms.failed(failure);
  const bool fits = key.size() == shared.header.key_size;
  if (fits) std::memcpy(shared.header.key, key.data(), key.size());
  OPENSSL_cleanse(key.data(), key.size());
  if (!fits) throw Error(Exit::kNotOurs, "damaged header: the KMS unwrapped a key of another size than its mode takes");
}

// share_header gives every rank rank 0's header. By default it goes with
// the key; with --kms-per-rank it goes without, and every other rank has its
// own KMS unwrap the wrapped key. Collective and agreed.
template <class Header>
void share_header(const Job& job, const qvx::Kms* kms, SharedHeader<Header>& shared) {
  SecretBytes bytes;
  if (job.leader()) pack(shared, !job.kms_per_rank, bytes);
  broadcast(job.comm, 0, bytes);
  if (!job.leader()) unpack(bytes, shared);
  if (job.kms_per_rank) {
    agreed(job.comm, [&] {
      if (!job.leader()) unwrap_here(*kms, shared);
    });
  }
}

StreamKey stream_key(const CtrHeader& header) {
  StreamKey key;
  key.mode = header.mode;
  key.key_size = header.key_size;
  std::memcpy(key.key, header.key, sizeof key.key);
  std::memcpy(key.iv, header.iv, sizeof key.iv);
  return key;
}

qvx::CtrStream ctr_stream(const StreamKey& key) { return {key.mode, key.key, key.iv}; }

// ---- files -----------------------------------------------------------------

void require_regular_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw Error(Exit::kUnreadableInput, "cannot read " + path + ": " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) throw Error(Exit::kUnreadableInput, "cannot read " + path + ": not a regular file");
}

// open_input, agreed: rank 0 checks that the input is a regular file, the
// settings give each rank that needs one its KMS, then every rank opens it.
std::unique_ptr<MpiFile> open_input(const Job& job, const qvx::Common& common, const std::string& path,
                                    qvx::KeyUse use, std::unique_ptr<qvx::Kms>& kms) {
  agreed(job.comm, [&] {
    if (job.leader()) require_regular_file(path);
    kms = kms_for(job, common, use);
  });
  return MpiFile::open(job.comm, path, MPI_MODE_RDONLY, job.hints, path, job.serialized);
}

// ---- what rank 0 says --------------------------------------------------------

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
              << qvx::human_bytes(static_cast<double>(s.bytes)) << " in " << qvx::human_seconds(s.seconds) << " ("
              << qvx::human_rate(rate * (1 << 20)) << "), " << s.format << ", " << job.ranks << " ranks x "
              << common.workers << " threads\n";
  }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// ---- reading: decrypt and verify ----------------------------------------------

struct Reading {
  std::unique_ptr<qvx::Kms> kms;
  std::unique_ptr<MpiFile> input;
  qvx::RawHeader raw;               // rank 0
  unsigned long chunked = 0;        // 1 for the chunked format
  unsigned long region_size = 0;
  unsigned long confirmed = 0;      // 1 when the padding confirmed the region's size
  SharedHeader<CtrMacHeader> chunked_header;
  SharedHeader<StreamKey> stream;
};

// start_reading opens the input; rank 0 reads and checks its header before
// any KMS request, and tells the others the format and the region's size.
void start_reading(const Job& job, const qvx::Common& common, const std::string& path, Reading& r) {
  r.input = open_input(job, common, path, qvx::KeyUse::kUnwrap, r.kms);
  agreed(job.comm, [&] {
    if (!job.leader()) return;
    r.raw = qvx::read_raw_header(*r.input, common.header_size);
    r.chunked = r.raw.chunked ? 1 : 0;
    r.region_size = qvx::checked_region_size(common, r.raw, *r.input);
    r.confirmed = r.raw.region.confirmed ? 1 : 0;
  });
  unsigned long facts[] = {r.chunked, r.region_size, r.confirmed};
  MPI_Bcast(facts, 3, MPI_UNSIGNED_LONG, 0, job.comm);
  r.chunked = facts[0];
  r.region_size = facts[1];
  r.confirmed = facts[2];
}

// read_key has rank 0 read the header, with the job's KMS request, and
// gives every rank the key.
void read_key(const Job& job, Reading& r) {
  agreed(job.comm, [&] {
    if (!job.leader()) return;
    if (r.chunked) {
      r.chunked_header.header = qvx::read_chunked_header(*r.kms, *r.input, r.raw, r.region_size);
      r.chunked_header.wrapped_key = r.raw.meta_data_key;
    } else {
      r.stream.header = stream_key(qvx::read_ctr_header(*r.kms, *r.input, r.raw));
      r.stream.wrapped_key = r.raw.meta_data_key;
    }
  });
  if (r.chunked) {
    share_header(job, r.kms.get(), r.chunked_header);
  } else {
    share_header(job, r.kms.get(), r.stream);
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

  // Rank 0 makes the header, the job's one wrap, and writes its region.
  std::vector<char> region;
  SharedHeader<CtrMacHeader> header;
  SharedHeader<StreamKey> stream;
  agreed(job.comm, [&] {
    if (!job.leader()) return;
    region.assign(region_size, 0);  // zero padding: a reader finds the region's size where the zeros end
    if (chunked) {
      header.header =
          qvx::new_chunked_header(*kms, options.bits, region_size, options.chunk_size, size, options.extra);
      header.wrapped_key = header.header.meta_data_key;
      header.header.to_bytes(region.data());
    } else {
      CtrHeader ctr = qvx::new_ctr_header(*kms, options.bits, region_size, options.extra);
      stream.wrapped_key = ctr.meta_data_key;
      ctr.to_bytes(region.data());
      stream.header = stream_key(ctr);
    }
    out.write_at(region.data(), region.size(), 0);
    std::vector<char>().swap(region);  // not held beside the chunk buffers
  });
  if (chunked) {
    share_header(job, kms.get(), header);
  } else {
    share_header(job, kms.get(), stream);
  }

  qvx::Progress progress("encrypt", size, false);
  agreed(job.comm, [&] {
    if (chunked) {
      run_rank_chunks(job, common.workers, header.header,
                      [&](const quorvantix::ChunkGeometry& geometry, const quorvantix::Part& part,
                          const std::atomic<bool>& stop) {
                        qvx::encrypt_part(header.header, geometry, part, *in, out, progress, stop, read_ahead(common));
                      });
    } else {
      run_rank_bytes(job, common.workers, size, [&](unsigned long begin, unsigned long end, const std::atomic<bool>& stop) {
        qvx::encrypt_range(ctr_stream(stream.header), region_size, begin, end, *in, out, progress, stop);
      });
    }
    injected_failure(job);
  });
  out.commit();
  report(job, common, {"encrypt", in_path, out_path, chunked ? "chunked" : "ctr", size, seconds_since(start)});
}

void decrypt(const Job& job, const qvx::Common& common, const std::string& in_path, const std::string& out_path) {
  Reading r;
  start_reading(job, common, in_path, r);
  MpiOutput out(job, out_path, in_path, common.force, 0600);
  const auto start = std::chrono::steady_clock::now();
  read_key(job, r);
  const unsigned long payload = r.chunked ? r.chunked_header.header.plain_total_size : r.input->size() - r.region_size;
  qvx::Progress progress("decrypt", r.input->size(), false);
  agreed(job.comm, [&] {
    if (r.chunked) {
      run_rank_chunks(job, common.workers, r.chunked_header.header,
                      [&](const quorvantix::ChunkGeometry& geometry, const quorvantix::Part& part,
                          const std::atomic<bool>& stop) {
                        qvx::decrypt_part(r.chunked_header.header, geometry, part, *r.input, &out, progress, stop,
                                          r.confirmed != 0, read_ahead(common));
                      });
    } else {
      run_rank_bytes(job, common.workers, payload, [&](unsigned long begin, unsigned long end, const std::atomic<bool>& stop) {
        qvx::decrypt_range(ctr_stream(r.stream.header), r.region_size, begin, end, *r.input, out, progress, stop);
      });
    }
    injected_failure(job);
  });
  out.commit();
  report(job, common, {"decrypt", in_path, out_path, r.chunked ? "chunked" : "ctr", payload, seconds_since(start)});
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
  read_key(job, r);
  qvx::Progress progress("verify", r.input->size(), false);
  agreed(job.comm, [&] {
    run_rank_chunks(job, common.workers, r.chunked_header.header,
                    [&](const quorvantix::ChunkGeometry& geometry, const quorvantix::Part& part,
                        const std::atomic<bool>& stop) {
                      qvx::decrypt_part(r.chunked_header.header, geometry, part, *r.input, nullptr, progress, stop,
                                        r.confirmed != 0, read_ahead(common));
                    });
    injected_failure(job);
  });
  report(job, common,
         {"verify", path, "", "chunked", r.chunked_header.header.plain_total_size, seconds_since(start)});
}

}  // namespace qvx_mpi

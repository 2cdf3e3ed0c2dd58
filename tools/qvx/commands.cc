#include "tools/qvx/commands.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <nlohmann/json.hpp>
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

namespace qvx {
namespace {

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

unsigned long region_size(const Common& common, const RawHeader& raw) {
  if (common.header_size != 0) return common.header_size;
  return raw.chunked ? kChunkedHeaderSize : kCtrHeaderSize;
}

}  // namespace

unsigned long checked_region_size(const Common& common, const RawHeader& raw, const Input& file) {
  const unsigned long header_size = region_size(common, raw);
  check_region(raw, file, header_size, common.header_size != 0);
  if (raw.chunked && ends_inside_a_chunk(raw, file.size())) {
    throw Error(Exit::kTruncated, file.name() + " is truncated: it ends inside a chunk");
  }
  return header_size;
}

namespace {

// write_region writes the header |text|, its NUL and zeros up to |size|: a
// reader finds the region's size where the zeros end. The zeros go out a
// block at a time, so a large region costs no memory of its size.
void write_region(const std::string& text, unsigned long size, Output& out) {
  const std::vector<char> zeros(std::min(size, 1ul << 20), 0);
  out.write_at(text.data(), text.size(), 0);
  for (unsigned long at = text.size(); at < size;) {
    const unsigned long n = std::min<unsigned long>(zeros.size(), size - at);
    out.write_at(zeros.data(), n, at);
    at += n;
  }
}

void encrypt_chunked(const Common& common, const EncryptOptions& options, const Kms& kms, const Input& in,
                     Output& out, Progress& progress) {
  const unsigned long header_size = common.header_size ? common.header_size : kChunkedHeaderSize;
  CtrMacHeader header = new_chunked_header(kms, options.bits, header_size, options.chunk_size, in.size(), options.extra);
  write_region(header.to_string(), header_size, out);
  const quorvantix::ChunkGeometry geometry = header.geometry();
  const unsigned long parts = chunk_workers(geometry, common.workers);
  run_parts(parts, [&](unsigned long part, const std::atomic<bool>& stop) {
    encrypt_part(header, geometry, *geometry.part(parts, part), in, out, progress, stop);
  });
}

void read_chunked(const Common& common, const Kms& kms, const Input& in, const RawHeader& raw,
                  unsigned long header_size, Output* out, Progress& progress, Summary& summary) {
  const CtrMacHeader header = read_chunked_header(kms, in, raw, header_size);
  const quorvantix::ChunkGeometry geometry = header.geometry();
  summary.bytes = geometry.plain_total_size();
  const unsigned long parts = chunk_workers(geometry, common.workers);
  run_parts(parts, [&](unsigned long part, const std::atomic<bool>& stop) {
    decrypt_part(header, geometry, *geometry.part(parts, part), in, out, progress, stop, raw.region.confirmed);
  });
}

void encrypt_ctr(const Common& common, const EncryptOptions& options, const Kms& kms, const Input& in,
                 Output& out, Progress& progress) {
  const unsigned long region_size = common.header_size ? common.header_size : kCtrHeaderSize;
  CtrHeader header = new_ctr_header(kms, options.bits, region_size, options.extra);
  write_region(header.to_string(), region_size, out);
  const unsigned long size = in.size(), parts = ctr_workers(size, common.workers);
  run_parts(parts, [&](unsigned long part, const std::atomic<bool>& stop) {
    encrypt_range(header, region_size, range_start(size, parts, part), range_start(size, parts, part + 1), in, out,
                  progress, stop);
  });
}

void decrypt_ctr(const Common& common, const Kms& kms, const Input& in, const RawHeader& raw,
                 unsigned long region_size, Output& out, Progress& progress, Summary& summary) {
  const CtrHeader header = read_ctr_header(kms, in, raw);
  const unsigned long size = in.size() - region_size, parts = ctr_workers(size, common.workers);
  summary.bytes = size;
  run_parts(parts, [&](unsigned long part, const std::atomic<bool>& stop) {
    decrypt_range(header, region_size, range_start(size, parts, part), range_start(size, parts, part + 1), in, out,
                  progress, stop);
  });
}

}  // namespace

void encrypt(const Common& common, const EncryptOptions& options, const std::string& in_path,
             const std::string& out_path) {
  keep_keys_out_of_core_dumps();
  const InputFile in(in_path);
  // The chunked format has no room for an empty file: it is stored as plain CTR.
  const bool as_ctr = options.format == "ctr" || in.size() == 0;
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
  if (!raw.chunked) {
    throw Error(Exit::kUsage, path + " is a plain CTR file: it carries no tags to verify");
  }
  const unsigned long header_size = checked_region_size(common, raw, in);
  const Kms kms(kms_settings(common.kms_flags, KeyUse::kUnwrap));
  Summary summary{"verify", path, "", "chunked", 0, common.workers, 0};
  {
    Progress progress("verify", in.size(), show_progress(common));
    read_chunked(common, kms, in, raw, header_size, nullptr, progress, summary);
    summary.seconds = progress.elapsed();
  }
  finish(common, summary);
}

}  // namespace qvx

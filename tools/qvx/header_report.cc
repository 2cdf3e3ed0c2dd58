// qvx inspect: what a file's header says without its key, and the geometry
// that follows from it. Needs no KMS.
#include <algorithm>
#include <ctime>
#include <iostream>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "quorvantix/chunk_geometry.h"
#include "quorvantix/header_error.h"
#include "tools/qvx/commands.h"
#include "tools/qvx/errors.h"
#include "tools/qvx/files.h"
#include "tools/qvx/raw_header.h"

namespace qvx {
namespace {

// A file of up to twice this many chunks, 6, is listed whole.
constexpr unsigned long kRowsAtEachEnd = 3;

// Filled by make_report and then only read by print_json or print_text, so both outputs show the
// same numbers. The two optional members stay unset when the raw header has no such field, and the
// printers then leave them out.
struct Report {
  std::string path, mode;
  unsigned long size = 0;
  bool chunked = false;
  std::optional<std::uint64_t> file_timestamp;
  std::optional<std::string> extra;
  unsigned long header_size = 0;
  std::string header_size_note;
  bool header_size_confirmed = false;
  // Stays 0 for a chunked file that ends inside a chunk, since no geometry can be computed for it.
  unsigned long plain_size = 0;
  // Chunked files only.
  unsigned long cipher_chunk_size = 0, chunk_count = 0;
  std::vector<quorvantix::Chunk> rows;  // the first and the last kRowsAtEachEnd
  bool ends_inside_a_chunk = false;
};

// chosen_region_size is the given size, else the one the padding shows, else
// the format's default; the note says which and whether it was confirmed.
unsigned long chosen_region_size(const RawHeader& raw, const Input& file, unsigned long given, std::string& note) {
  const unsigned long fallback = raw.chunked ? kChunkedHeaderSize : kCtrHeaderSize;
  // A |given| of 0 counts as not given; that is also the default of Common::header_size.
  unsigned long size = given ? given : raw.region.confirmed ? raw.region.likely : fallback;
  // Has to run before the size is used: make_report subtracts it from the file size, and
  // add_chunk_rows counts on this check when it reads a HeaderError as a cut-off last chunk.
  check_region(raw, file, size, given != 0);
  if (raw.region.confirmed) {
    note = "found from the zero padding";
  } else {
    note = std::string(given ? "as given" : "the default") + "; not confirmed: " + raw.region.why_not;
  }
  return size;
}

// add_chunk_rows computes the rows shown and no others: a file of a
// trillion chunks costs six.
void add_chunk_rows(const RawHeader& raw, Report& report) {
  report.cipher_chunk_size = raw.cipher_chunk_size;
  // Rounds up: 10 bytes in chunks of 4 give 2 + 1 = 3. The whole file is divided, header region
  // included, because the region takes up room in the first chunk. The chunk size must not be 0.
  // Set before the geometry is tried, so the count is reported even when that fails.
  report.chunk_count = report.size / raw.cipher_chunk_size + (report.size % raw.cipher_chunk_size != 0);
  // Optional only so that it can be assigned inside the try and used after it.
  std::optional<quorvantix::ChunkGeometry> geometry;
  try {
    geometry = quorvantix::ChunkGeometry::for_file_size(report.header_size, raw.cipher_chunk_size, report.size);
  } catch (const quorvantix::HeaderError&) {
    // check_region leaves one way to fail: a last chunk with no room for a
    // ciphertext byte.
    report.ends_inside_a_chunk = true;
    return;
  }
  report.plain_size = geometry->plain_total_size();
  const std::uint64_t n = geometry->chunk_count();
  for (std::uint64_t k = 0; k < n; ++k) {
    // With 10 chunks the ids are 0, 1, 2, then k jumps from 3 to 7 for 7, 8, 9. With 7 it jumps to
    // 4 and leaves out just chunk 3. After a jump k is at least 4, so the test cannot match again.
    if (k == kRowsAtEachEnd && n > 2 * kRowsAtEachEnd) k = n - kRowsAtEachEnd;
    report.rows.push_back(*geometry->chunk(k));
  }
}

Report make_report(const Common& common, const std::string& path) {
  const InputFile in(path);
  const RawHeader raw = read_raw_header(in, common.header_size);
  Report report;
  report.path = path;
  report.mode = raw.mode;
  report.size = in.size();
  report.chunked = raw.chunked;
  report.file_timestamp = raw.file_timestamp;
  report.extra = raw.extra;
  // Comes before add_chunk_rows, which takes both the header size and the file size from the
  // report.
  report.header_size = chosen_region_size(raw, in, common.header_size, report.header_size_note);
  report.header_size_confirmed = raw.region.confirmed;
  if (raw.chunked) {
    add_chunk_rows(raw, report);
  } else {
    // The ctr format has no tags, so all bytes after the region count: a file of 262244 bytes with
    // a region of 262144 holds 100. The subtraction is unsigned, so the region must not be larger
    // than the file.
    report.plain_size = in.size() - report.header_size;
  }
  return report;
}

// timestamp_text is the UTC time of |seconds|, or "invalid timestamp" for
// one the calendar cannot show.
std::string timestamp_text(std::uint64_t seconds) {
  struct tm when {};
  // Compared before the cast, which would otherwise turn a huge value into a negative time.
  if (seconds > static_cast<std::uint64_t>(std::numeric_limits<std::time_t>::max())) return "invalid timestamp";
  const std::time_t t = static_cast<std::time_t>(seconds);
  // gmtime_r returns null when the year does not fit in the tm's int, which a time_t of 64 bits
  // can reach.
  if (::gmtime_r(&t, &when) == nullptr) return "invalid timestamp";
  char text[64];
  if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &when) == 0) return "invalid timestamp";
  return text;
}

void print_json(const Report& r) {
  // nlohmann::json makes an object of a list whose elements are all pairs starting with a string,
  // and an array of other lists. That is why the byte ranges below, two numbers each, come out as
  // [begin, end].
  nlohmann::json out = {{"input", r.path}, {"bytes", r.size}, {"mode", r.mode}, {"format", r.chunked ? "chunked" : "ctr"},
                        {"header_size", r.header_size}, {"header_size_confirmed", r.header_size_confirmed},
                        {"plain_size", r.plain_size}};
  // Raw seconds, unlike the text report, so a value the calendar cannot show still appears here.
  if (r.file_timestamp) out["file_timestamp"] = *r.file_timestamp;
  if (r.extra) out["extra"] = *r.extra;
  if (r.chunked) {
    out["cipher_chunk_size"] = r.cipher_chunk_size;
    out["chunk_count"] = r.chunk_count;
    nlohmann::json chunks = nlohmann::json::array();
    for (const quorvantix::Chunk& c : r.rows) {
      chunks.push_back({{"chunk", c.id}, {"cipher", {c.cipher.begin, c.cipher.end}}, {"plain", {c.plain.begin, c.plain.end}}});
    }
    out["chunks"] = chunks;
    if (r.ends_inside_a_chunk) out["warning"] = "the file ends inside a chunk";
  }
  std::cout << out.dump() << std::endl;
}

void print_text(const Report& r) {
  std::cout << "file:            " << r.path << " (" << r.size << " bytes)\n"
            << "format:          " << (r.chunked ? "chunked" : "ctr") << ", mode " << r.mode << "\n";
  if (r.file_timestamp) std::cout << "written:         " << timestamp_text(*r.file_timestamp) << "\n";
  // Printed as a JSON string: a line break in the text appears as \n, so it cannot start a line of
  // its own in the report.
  if (r.extra) std::cout << "extra:           " << nlohmann::json(*r.extra).dump() << "\n";
  std::cout << "header region:   " << r.header_size << " bytes (" << r.header_size_note << ")\n"
            << "plain size:      " << r.plain_size << " bytes\n";
  if (!r.chunked) return;
  std::cout << "chunk size:      " << r.cipher_chunk_size << " bytes (16 of them the tag)\n"
            << "chunks:          " << r.chunk_count << "\n";
  for (std::size_t i = 0; i < r.rows.size(); ++i) {
    const quorvantix::Chunk& c = r.rows[i];
    // A jump in the ids marks the rows left out: after chunk 2, chunk 7 is not 3, so the dots are
    // printed first.
    if (i > 0 && c.id != r.rows[i - 1].id + 1) std::cout << "  ...\n";
    std::cout << "  chunk " << c.id << ": file bytes [" << c.cipher.begin << ", " << c.cipher.end
              << "), plain bytes [" << c.plain.begin << ", " << c.plain.end << ")\n";
  }
  if (r.ends_inside_a_chunk) std::cout << "warning:         the file ends inside a chunk\n";
}

}  // namespace

// The report is complete before anything is printed, so an error thrown while reading the file
// leaves standard output empty.
void inspect(const Common& common, const std::string& path) {
  const Report report = make_report(common, path);
  if (common.json) {
    print_json(report);
  } else {
    print_text(report);
  }
}

}  // namespace qvx

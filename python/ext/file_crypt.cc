#include "file_crypt.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "errors.h"
#include "tools/qvx/parts.h"

namespace quorvantix_python {
namespace {

constexpr unsigned long kCtrBuffer = 16ul << 20;

// read_at reads |n| bytes at |offset|, fewer only at the end of the file.
unsigned long read_at(int fd, unsigned char* p, unsigned long n, unsigned long offset) {
  unsigned long done = 0;
  while (done < n) {
    const ssize_t r = ::pread(fd, p + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw std::system_error(errno, std::generic_category(), "read");
    if (r == 0) break;
    done += static_cast<unsigned long>(r);
  }
  return done;
}

void read_exactly(int fd, unsigned char* p, unsigned long n, unsigned long offset) {
  if (read_at(fd, p, n, offset) != n) throw CallFailed("the input file is shorter than its header says (truncated?)");
}

void write_at(int fd, const unsigned char* p, unsigned long n, unsigned long offset) {
  unsigned long done = 0;
  while (done < n) {
    const ssize_t w = ::pwrite(fd, p + done, n - done, static_cast<off_t>(offset + done));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) throw std::system_error(errno, std::generic_category(), "write");
    done += static_cast<unsigned long>(w);
  }
}

// run_parts runs |work| on parts 0 .. parts - 1 as qvx does (a part whose
// thread cannot be started runs on the calling one); the parts here run to
// their end even when another one failed.
void run_parts(unsigned long parts, const std::function<void(unsigned long)>& work) {
  qvx::run_parts(parts, [&](unsigned long part, const std::atomic<bool>&) { work(part); });
}

// chunk_parts gives each of up to |workers| threads a run of consecutive
// chunks: |work| gets its own copy of the header and its part's [begin, end)
// in the space of |partition| (plain or cipher offsets).
void chunk_parts(const CtrMacHeader& header, unsigned workers,
                 int (CtrMacHeader::*partition)(unsigned long, unsigned long, unsigned long&),
                 std::uint64_t CtrMacHeader::*total,
                 const std::function<void(CtrMacHeader&, unsigned long, unsigned long)>& work) {
  const unsigned long parts = std::max<unsigned long>(1, std::min<unsigned long>(workers, header.chunk_count));
  run_parts(parts, [&](unsigned long part) {
    CtrMacHeader mine = header;
    unsigned long begin = mine.*total, end = mine.*total;
    (mine.*partition)(parts, part, begin);
    (mine.*partition)(parts, part + 1, end);
    if (begin < end) work(mine, begin, end);
  });
}

}  // namespace

void encrypt_chunks(const CtrMacHeader& header, int in, int out, unsigned workers) {
  chunk_parts(header, workers, &CtrMacHeader::plain_partition, &CtrMacHeader::plain_total_size,
              [&](CtrMacHeader& mine, unsigned long begin, unsigned long end) {
                CtrMacEncrypter encrypter(mine, begin);
                // In place, the tag after it: no chunk of the part holds more.
                std::vector<unsigned char> buffer(std::min<unsigned long>(mine.cipher_chunk_size, end - begin + 16));
                unsigned long pb, pe, cb, ce, written;
                while (encrypter.next_plain_chunk(pb, pe) == 0 && pb < end) {
                  encrypter.next_cipher_chunk(cb, ce);
                  read_exactly(in, buffer.data(), pe - pb, pb);
                  if (encrypter.encrypt_chunk_update(buffer.data(), pe - pb, buffer.data(), &written) != 1) {
                    throw CallFailed("CtrMacEncrypter::encrypt_chunk_update failed at file byte " +
                                     std::to_string(cb));
                  }
                  write_at(out, buffer.data(), written, cb);
                }
              });
}

void decrypt_chunks(const CtrMacHeader& header, int in, int out, unsigned workers) {
  chunk_parts(header, workers, &CtrMacHeader::cipher_partition, &CtrMacHeader::cipher_total_size,
              [&](CtrMacHeader& mine, unsigned long begin, unsigned long end) {
                CtrMacDecrypter decrypter(mine, begin);
                // In place. The chunk size comes from the header, which nothing
                // authenticates: the part's own length bounds the buffer.
                std::vector<unsigned char> buffer(std::min<unsigned long>(mine.cipher_chunk_size, end - begin));
                unsigned long pb, pe, cb, ce, written;
                while (decrypter.next_cipher_chunk(cb, ce) == 0 && cb < end) {
                  decrypter.next_plain_chunk(pb, pe);
                  read_exactly(in, buffer.data(), ce - cb, cb);
                  if (decrypter.decrypt_chunk_update(buffer.data(), ce - cb, buffer.data(), &written) != 1) {
                    throw TamperedChunk(cb / mine.cipher_chunk_size, cb, ce);
                  }
                  write_at(out, buffer.data(), written, pb);
                }
              });
}

void ctr_copy(const CtrHeader& header, int in, unsigned long in_base, int out, unsigned long out_base,
              unsigned long size, unsigned workers) {
  // Parts of at least 1 MiB: below that a thread costs more than it gives.
  const unsigned long parts = std::max<unsigned long>(1, std::min<unsigned long>(workers, size / (1 << 20) + 1));
  run_parts(parts, [&](unsigned long part) {
    const auto start = [&](unsigned long i) {
      return static_cast<unsigned long>(static_cast<unsigned __int128>(size) * i / parts);
    };
    const unsigned long begin = start(part), end = start(part + 1);
    // Encryption and decryption are the same transformation in counter mode.
    CtrEncrypter stream(header.mode, header.key, header.iv, begin);
    std::vector<unsigned char> buffer(std::min(kCtrBuffer, std::max(1ul, end - begin)));
    for (unsigned long at = begin; at < end;) {
      const unsigned long n = std::min<unsigned long>(buffer.size(), end - at);
      read_exactly(in, buffer.data(), n, in_base + at);
      if (stream.encrypt_update(buffer.data(), n, buffer.data()) != 1) throw CallFailed("CTR update failed");
      write_at(out, buffer.data(), n, out_base + at);
      at += n;
    }
  });
}

unsigned long decrypt_chunk(const CtrMacHeader& header, int fd, unsigned long id, unsigned char* out) {
  CtrMacHeader mine = header;
  unsigned long cb, ce, written = 0;
  if (mine.cipher_chunk_range(id, cb, ce) != 0) throw CallFailed("no chunk " + std::to_string(id) + " in the file");
  thread_local std::vector<unsigned char> stored;
  stored.resize(std::max<std::size_t>(stored.size(), ce - cb));  // what the file holds, not what the header says
  read_exactly(fd, stored.data(), ce - cb, cb);
  CtrMacDecrypter decrypter(mine, cb);
  if (decrypter.decrypt_chunk_update(stored.data(), ce - cb, out, &written) != 1) throw TamperedChunk(id, cb, ce);
  return written;
}

unsigned long ctr_read(const CtrHeader& header, int fd, unsigned long base, unsigned long at, unsigned char* out,
                       unsigned long size) {
  const unsigned long got = read_at(fd, out, size, base + at);
  CtrDecrypter stream(header.mode, header.key, header.iv, at);
  if (stream.decrypt_update(out, got, out) != 1) throw CallFailed("CtrDecrypter::decrypt_update failed");
  return got;
}

}  // namespace quorvantix_python

// encrypted_file_demo: writes a generated file in both encrypted formats and
// reads it back, in parallel, checking every byte and printing the throughput
// of each step:
//
//   - the chunked CTR-GMAC format: a CtrMacHeader, one CtrMacEncrypter per
//     worker on its part of plain_partition, then one CtrMacDecrypter per
//     worker on its part of cipher_partition;
//   - the plain CTR format: a CtrHeader in a 256 KiB region with the payload
//     after it, one CtrEncrypter and CtrDecrypter per worker at arbitrary
//     byte offsets.
//
//   encrypted_file_demo --kms-host HOST:PORT [--kms-ca PEM] [--size BYTES]
//                       [--workers N] [--dir DIR] [--chunk-size BYTES]
//
// The KMS credentials come from QVX_ACCESS_KEY_ID and QVX_SECRET_ACCESS_KEY,
// the keyring and key name from --keyring and --key-name. BYTES takes a K, M
// or G suffix (powers of 1024); the size defaults to 1G.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quorvantix/ctr.h"
#include "quorvantix/ctr_mac.h"
#include "quorvantix/kms_client.h"

namespace {

constexpr std::size_t kBufferSize = 4 << 20;

unsigned long parse_size(const std::string& text) {
  std::size_t used = 0;
  unsigned long value = std::stoul(text, &used);
  const std::string suffix = text.substr(used);
  if (suffix == "K" || suffix == "k") value <<= 10;
  else if (suffix == "M" || suffix == "m") value <<= 20;
  else if (suffix == "G" || suffix == "g") value <<= 30;
  else if (!suffix.empty()) throw std::invalid_argument("bad size: " + text);
  return value;
}

// A scratch file, removed when it goes out of scope.
class File {
 public:
  File(const std::string& path, int flags) : path_(path) {
    fd_ = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
    if (fd_ < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  }
  ~File() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return fd_; }

 private:
  std::string path_;
  int fd_;
};

void read_exactly(int fd, unsigned char* buf, std::size_t n, unsigned long at) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, buf, n, static_cast<off_t>(at));
    if (got <= 0) throw std::runtime_error("pread failed");
    buf += got, n -= static_cast<std::size_t>(got), at += static_cast<unsigned long>(got);
  }
}

void write_exactly(int fd, const unsigned char* buf, std::size_t n, unsigned long at) {
  while (n > 0) {
    const ssize_t put = ::pwrite(fd, buf, n, static_cast<off_t>(at));
    if (put <= 0) throw std::runtime_error("pwrite failed");
    buf += put, n -= static_cast<std::size_t>(put), at += static_cast<unsigned long>(put);
  }
}

// in_parallel cuts [0, size) into |workers| ranges at arbitrary byte offsets
// (not block-aligned, on purpose) and runs |work| on each in its own thread.
// Returns the seconds taken; rethrows the first worker failure.
double in_parallel(unsigned long size, unsigned workers,
                   const std::function<void(unsigned long, unsigned long)>& work) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  std::vector<std::exception_ptr> errors(workers);
  for (unsigned w = 0; w < workers; ++w) {
    const unsigned long begin = static_cast<unsigned long>(
        static_cast<unsigned __int128>(size) * w / workers);
    const unsigned long end = static_cast<unsigned long>(
        static_cast<unsigned __int128>(size) * (w + 1) / workers);
    threads.emplace_back([&, w, begin, end] {
      try {
        work(begin, end);
      } catch (...) {
        errors[w] = std::current_exception();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// transform_range streams [begin, end) of |in| through |update| into |out|
// at the same offsets moved by |out_shift|.
void transform_range(int in, unsigned long in_shift, int out, long out_shift, unsigned long begin,
                     unsigned long end, const std::function<int(unsigned char*, unsigned long)>& update) {
  std::vector<unsigned char> buffer(kBufferSize);
  for (unsigned long at = begin; at < end;) {
    const std::size_t n = std::min<unsigned long>(kBufferSize, end - at);
    read_exactly(in, buffer.data(), n, at + in_shift);
    if (update(buffer.data(), n) != 1) throw std::runtime_error("CTR update failed");
    write_exactly(out, buffer.data(), n, at + out_shift);
    at += n;
  }
}

void report(const char* step, unsigned long size, double seconds) {
  std::printf("  %-24s %8.3f s  %9.2f MiB/s\n", step, seconds,
              static_cast<double>(size) / (1 << 20) / seconds);
}

// same_bytes compares [0, size) of |a| with [shift, shift + size) of |b|.
bool same_bytes(int a, int b, unsigned long size, unsigned workers, unsigned long shift = 0) {
  std::atomic<bool> equal{true};
  in_parallel(size, workers, [&](unsigned long begin, unsigned long end) {
    std::vector<unsigned char> x(kBufferSize), y(kBufferSize);
    for (unsigned long at = begin; at < end && equal; at += kBufferSize) {
      const std::size_t n = std::min<unsigned long>(kBufferSize, end - at);
      read_exactly(a, x.data(), n, at);
      read_exactly(b, y.data(), n, at + shift);
      if (std::memcmp(x.data(), y.data(), n) != 0) equal = false;
    }
  });
  return equal;
}

struct Options {
  unsigned long size = 1ul << 30;
  unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  std::string dir = "/tmp";
  unsigned long chunk_size = 16ul << 20;
  unsigned long header_size = 4096;
  std::string kms_host, kms_ca, keyring = "demo-ring", key_name = "demo-key";
};

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::puts("usage: encrypted_file_demo --kms-host HOST:PORT [--kms-ca PEM] [--size BYTES] "
                "[--workers N] [--dir DIR] [--chunk-size BYTES] [--keyring NAME] [--key-name NAME]\n"
                "credentials: QVX_ACCESS_KEY_ID and QVX_SECRET_ACCESS_KEY");
      std::exit(0);
    }
    if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
    const std::string value = argv[++i];
    if (arg == "--size") o.size = parse_size(value);
    else if (arg == "--workers") o.workers = static_cast<unsigned>(std::max(1ul, std::stoul(value)));
    else if (arg == "--dir") o.dir = value;
    else if (arg == "--chunk-size") o.chunk_size = parse_size(value);
    else if (arg == "--kms-host") o.kms_host = value;
    else if (arg == "--kms-ca") o.kms_ca = value;
    else if (arg == "--keyring") o.keyring = value;
    else if (arg == "--key-name") o.key_name = value;
    else throw std::invalid_argument("unknown option " + arg);
  }
  if (o.kms_host.empty()) throw std::invalid_argument("--kms-host is required");
  if (o.size == 0) throw std::invalid_argument("the chunked format cannot hold an empty file");
  return o;
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') throw std::invalid_argument(std::string(name) + " is not set");
  return value;
}

void generate(const File& plain, const Options& o) {
  std::random_device entropy;
  unsigned char noise_key[32], noise_iv[16];
  for (auto& b : noise_key) b = static_cast<unsigned char>(entropy());
  for (auto& b : noise_iv) b = static_cast<unsigned char>(entropy());
  // A keystream under a throwaway key: fast, and like nothing a data key gives.
  report("generate", o.size, in_parallel(o.size, o.workers, [&](unsigned long b, unsigned long e) {
    CtrEncrypter noise(CTR_256, noise_key, noise_iv, b);
    std::vector<unsigned char> buffer(kBufferSize);
    for (unsigned long at = b; at < e; at += kBufferSize) {
      const std::size_t n = std::min<unsigned long>(kBufferSize, e - at);
      std::fill(buffer.begin(), buffer.begin() + n, 0);
      if (noise.encrypt_update(buffer.data(), n, buffer.data()) != 1) throw std::runtime_error("noise");
      write_exactly(plain.fd(), buffer.data(), n, at);
    }
  }));
}

// part_bounds is [start of |part|, start of the next part or |total|).
template <class Partition>
void part_bounds(CtrMacHeader& h, Partition partition, unsigned long parts, unsigned long part,
                 unsigned long total, unsigned long& begin, unsigned long& end) {
  begin = 0;
  end = total;
  (h.*partition)(parts, part, begin);
  (h.*partition)(parts, part + 1, end);
}

// The chunked format: one encrypter per part of plain_partition, one
// decrypter per part of cipher_partition.
bool chunked_round_trip(const File& plain, const std::string& stem, const KmsClient& kms, const Options& o) {
  File sealed(stem + ".qvx", O_RDWR | O_CREAT | O_TRUNC);
  File restored(stem + ".chunked.restored", O_RDWR | O_CREAT | O_TRUNC);
  CtrMacHeader header("CTR-GMAC-256", o.header_size, o.chunk_size, o.size, kms, "encrypted_file_demo");
  std::vector<char> region(o.header_size, 0);
  header.to_bytes(region.data());
  write_exactly(sealed.fd(), reinterpret_cast<unsigned char*>(region.data()), region.size(), 0);
  const unsigned long parts = std::min<unsigned long>(o.workers, header.chunk_count);

  report("chunked encrypt", o.size, in_parallel(parts, parts, [&](unsigned long part, unsigned long) {
    CtrMacHeader mine = header;
    unsigned long begin, end;
    part_bounds(mine, &CtrMacHeader::plain_partition, parts, part, mine.plain_total_size, begin, end);
    CtrMacEncrypter encrypter(mine, begin);
    std::vector<unsigned char> in(mine.plain_chunk_size), out(mine.cipher_chunk_size);
    unsigned long pb, pe, cb, ce, written;
    while (encrypter.next_plain_chunk(pb, pe) == 0 && pb < end) {
      encrypter.next_cipher_chunk(cb, ce);
      read_exactly(plain.fd(), in.data(), pe - pb, pb);
      if (encrypter.encrypt_chunk_update(in.data(), pe - pb, out.data(), &written) != 1) {
        throw std::runtime_error("chunk encryption failed");
      }
      write_exactly(sealed.fd(), out.data(), written, cb);
    }
  }));

  // Read back as a reader would: the header from the file, the size from its length.
  std::vector<char> read_region(o.header_size);
  read_exactly(sealed.fd(), reinterpret_cast<unsigned char*>(read_region.data()), o.header_size, 0);
  const off_t file_length = ::lseek(sealed.fd(), 0, SEEK_END);
  const CtrMacHeader parsed(read_region.data(), o.header_size, static_cast<unsigned long>(file_length), kms);
  report("chunked decrypt+verify", o.size, in_parallel(parts, parts, [&](unsigned long part, unsigned long) {
    CtrMacHeader mine = parsed;
    unsigned long begin, end;
    part_bounds(mine, &CtrMacHeader::cipher_partition, parts, part, mine.cipher_total_size, begin, end);
    CtrMacDecrypter decrypter(mine, begin);
    std::vector<unsigned char> in(mine.cipher_chunk_size), out(mine.plain_chunk_size);
    unsigned long pb, pe, cb, ce, written;
    while (decrypter.next_cipher_chunk(cb, ce) == 0 && cb < end) {
      decrypter.next_plain_chunk(pb, pe);
      read_exactly(sealed.fd(), in.data(), ce - cb, cb);
      if (decrypter.decrypt_chunk_update(in.data(), ce - cb, out.data(), &written) != 1) {
        throw std::runtime_error("chunk " + std::to_string(cb) + " failed its tag");
      }
      write_exactly(restored.fd(), out.data(), written, pb);
    }
  }));
  return same_bytes(plain.fd(), restored.fd(), o.size, o.workers);
}

// The plain CTR format: a CtrHeader region of 256 KiB, the payload after it,
// cut into ranges at arbitrary byte offsets.
bool ctr_round_trip(const File& plain, const std::string& stem, const KmsClient& kms, const Options& o) {
  constexpr unsigned long kRegion = 262144;
  File sealed(stem + ".ctr", O_RDWR | O_CREAT | O_TRUNC);
  File restored(stem + ".ctr.restored", O_RDWR | O_CREAT | O_TRUNC);
  CtrHeader header(CTR_256, kRegion, kms, "encrypted_file_demo");
  std::vector<char> region(kRegion, 0);
  header.to_bytes(region.data());
  write_exactly(sealed.fd(), reinterpret_cast<unsigned char*>(region.data()), kRegion, 0);

  report("ctr encrypt", o.size, in_parallel(o.size, o.workers, [&](unsigned long b, unsigned long e) {
    CtrEncrypter encrypter(header.mode, header.key, header.iv, b);
    transform_range(plain.fd(), 0, sealed.fd(), kRegion, b, e, [&](unsigned char* p, unsigned long n) {
      return encrypter.encrypt_update(p, n, p);
    });
  }));

  read_exactly(sealed.fd(), reinterpret_cast<unsigned char*>(region.data()), kRegion, 0);
  const CtrHeader parsed(region.data(), kRegion, kms);
  report("ctr decrypt", o.size, in_parallel(o.size, o.workers, [&](unsigned long b, unsigned long e) {
    CtrDecrypter decrypter(parsed.mode, parsed.key, parsed.iv, b);
    transform_range(sealed.fd(), kRegion, restored.fd(), 0, b, e, [&](unsigned char* p, unsigned long n) {
      return decrypter.decrypt_update(p, n, p);
    });
  }));
  return same_bytes(plain.fd(), restored.fd(), o.size, o.workers);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options o = parse_options(argc, argv);
    const KmsClient kms("local", environment("QVX_ACCESS_KEY_ID"), environment("QVX_SECRET_ACCESS_KEY"),
                        o.keyring, o.key_name, KmsEndpoint{o.kms_host, o.kms_ca});
    const std::string stem = o.dir + "/qvx-demo-" + std::to_string(::getpid());
    File plain(stem + ".plain", O_RDWR | O_CREAT | O_TRUNC);
    std::printf("%lu bytes, %u workers, %lu-byte chunks, files in %s\n", o.size, o.workers, o.chunk_size,
                o.dir.c_str());
    generate(plain, o);
    const bool chunked_ok = chunked_round_trip(plain, stem, kms, o);
    const bool ctr_ok = ctr_round_trip(plain, stem, kms, o);
    std::printf("chunked CTR-GMAC round trip: %s\nplain CTR round trip:        %s\n",
                chunked_ok ? "every byte restored" : "FAILED", ctr_ok ? "every byte restored" : "FAILED");
    return chunked_ok && ctr_ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "encrypted_file_demo: %s\n", e.what());
    return 2;
  }
}

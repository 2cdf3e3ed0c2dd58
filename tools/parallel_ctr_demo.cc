// parallel_ctr_demo: encrypts and decrypts a generated file in parallel
// ranges, one CtrEncrypter or CtrDecrypter per worker at that worker's byte
// offset, checks that the round trip gives the original bytes back and prints
// the throughput of each step.
//
//   parallel_ctr_demo [--size BYTES] [--workers N] [--dir DIR] [--mode CTR-256]
//
// BYTES takes a K, M or G suffix (powers of 1024); the default is 1G.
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

namespace {

// The unit of each read, cipher call and write, 4 MiB. Each worker allocates its own buffers of
// this size, and the verify step needs three per worker.
constexpr std::size_t kBufferSize = 4 << 20;

// stoul reports how many characters it used, and the rest must be empty or a single known letter.
// "512M" uses 3 characters and gives 512 << 20 = 536870912. Text without a leading number makes
// stoul throw.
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

// Owns both the descriptor and the file on disk: the destructor closes the one and deletes the
// other. Copying is disabled because a second owner would close and delete again.
class File {
 public:
  File(const std::string& path, int flags) : path_(path) {
    fd_ = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
    // When a constructor throws, the destructor does not run, so a failed open leads to neither a
    // close nor an unlink.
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

// pread may return fewer bytes than asked, hence the loop. It takes an explicit offset and leaves
// the descriptor's file position alone, so threads can share one descriptor.
void read_exactly(int fd, unsigned char* buf, std::size_t n, unsigned long at) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, buf, n, static_cast<off_t>(at));
    // Zero means end of file. It has to be an error too, since n would not shrink and the loop
    // would not end.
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
    // The product is formed in 128 bits because size * w can exceed 64. One range's end and the
    // next one's begin come from the same formula, so there are no gaps or overlaps: size 10 with
    // 3 workers gives [0,3), [3,6) and [6,10). With more workers than bytes, some ranges are
    // empty.
    const unsigned long begin = static_cast<unsigned long>(
        static_cast<unsigned __int128>(size) * w / workers);
    const unsigned long end = static_cast<unsigned long>(
        static_cast<unsigned __int128>(size) * (w + 1) / workers);
    // w, begin and end are copied because they change or go out of scope while the thread runs.
    // What is captured by reference outlives the threads, which are joined below.
    threads.emplace_back([&, w, begin, end] {
      try {
        work(begin, end);
      } catch (...) {
        // An exception leaving a thread function would end the process. Each worker writes only
        // its own slot, so no lock is needed.
        errors[w] = std::current_exception();
      }
    });
  }
  // All threads are joined before any error is rethrown, because destroying a std::thread that is
  // still joinable terminates the program.
  for (auto& t : threads) t.join();
  for (auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// transform_range streams [begin, end) of |in| through |update| into |out|.
void transform_range(int in, int out, unsigned long begin, unsigned long end,
                     const std::function<int(unsigned char*, unsigned long)>& update) {
  std::vector<unsigned char> buffer(kBufferSize);
  for (unsigned long at = begin; at < end;) {
    const std::size_t n = std::min<unsigned long>(kBufferSize, end - at);
    read_exactly(in, buffer.data(), n, at);
    // The update works in place on the buffer and returns 1 on success. Chunks must go through in
    // file order, since the cipher's position moves on with each call.
    if (update(buffer.data(), n) != 1) throw std::runtime_error("CTR update failed");
    write_exactly(out, buffer.data(), n, at);
    at += n;
  }
}

// Divides bytes by 2^20 and then by seconds: 1073741824 bytes in 2 seconds print as 512.00 MiB/s.
void report(const char* step, unsigned long size, double seconds) {
  std::printf("%-10s %8.3f s  %8.2f MiB/s\n", step, seconds,
              static_cast<double>(size) / (1 << 20) / seconds);
}

}  // namespace

// Runs four timed steps one after the other: generate, encrypt, decrypt and verify. Each reads
// files that earlier steps wrote, and in_parallel returns only after its workers have finished, so
// a step sees complete input. The exit status is 0 for success or --help, 1 when verification
// fails and 2 when an exception was caught.
int main(int argc, char** argv) {
  unsigned long size = 1ul << 30;
  // hardware_concurrency may return 0 when the count is unknown, and in_parallel divides by the
  // number of workers.
  unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  std::string dir = "/tmp";
  std::string mode = CTR_256;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--help" || arg == "-h") {
        std::puts("usage: parallel_ctr_demo [--size BYTES] [--workers N] [--dir DIR] "
                  "[--mode CTR-128|CTR-256]");
        return 0;
      }
      if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
      const std::string value = argv[++i];
      if (arg == "--size") size = parse_size(value);
      else if (arg == "--workers") workers = static_cast<unsigned>(std::max(1ul, std::stoul(value)));
      else if (arg == "--dir") dir = value;
      else if (arg == "--mode") mode = value;
      else throw std::invalid_argument("unknown option " + arg);
    }

    std::random_device entropy;
    std::vector<unsigned char> key(32), iv(16);
    for (auto& b : key) b = static_cast<unsigned char>(entropy());
    for (auto& b : iv) b = static_cast<unsigned char>(entropy());

    // The process id keeps runs that are going on at the same time in one directory from using the
    // same names.
    const std::string stem = dir + "/qvx-demo-" + std::to_string(::getpid());
    File plain(stem + ".plain", O_RDWR | O_CREAT | O_TRUNC);
    File cipher(stem + ".cipher", O_RDWR | O_CREAT | O_TRUNC);
    File restored(stem + ".restored", O_RDWR | O_CREAT | O_TRUNC);
    for (const File* f : {&plain, &cipher, &restored}) {
      // The files get their full size up front, and workers then write at their own offsets in any
      // order. posix_fallocate also reserves the space, so a full disk can show up here. If it is
      // refused, for example by the file system, ftruncate sets the length alone, and only a
      // failure of both is an error.
      if (::posix_fallocate(f->fd(), 0, static_cast<off_t>(size)) != 0 &&
          ::ftruncate(f->fd(), static_cast<off_t>(size)) != 0) {
        throw std::runtime_error("cannot size the files in " + dir);
      }
    }
    std::printf("%lu bytes, %s, %u workers, files in %s\n", size, mode.c_str(), workers,
                dir.c_str());

    // The plain file is a keystream under a throwaway key: fast, and nothing
    // like the data key's stream.
    std::vector<unsigned char> noise_key(32);
    // The generate step uses the same iv as the data, so the separate key is what keeps the
    // streams apart. With the same key and mode, encryption would XOR the keystream with itself
    // and write zeros.
    for (auto& b : noise_key) b = static_cast<unsigned char>(entropy());
    report("generate", size, in_parallel(size, workers, [&](unsigned long b, unsigned long e) {
      // Starting at offset b makes each worker produce its own section of one continuous stream,
      // so the file's content does not depend on the number of workers.
      CtrEncrypter noise(CTR_256, noise_key.data(), iv.data(), b);
      std::vector<unsigned char> buffer(kBufferSize, 0);
      for (unsigned long at = b; at < e;) {
        const std::size_t n = std::min<unsigned long>(kBufferSize, e - at);
        // Encryption is in place, so the buffer holds the previous chunk's output. It must be zero
        // again for the result to be the bare keystream.
        std::fill(buffer.begin(), buffer.begin() + n, 0);
        if (noise.encrypt_update(buffer.data(), n, buffer.data()) != 1) throw std::runtime_error("noise");
        write_exactly(plain.fd(), buffer.data(), n, at);
        at += n;
      }
    }));

    report("encrypt", size, in_parallel(size, workers, [&](unsigned long b, unsigned long e) {
      // Each worker builds its own encrypter inside the lambda, because the object carries a
      // stream position that threads could not share.
      CtrEncrypter encrypter(mode, key.data(), iv.data(), b);
      transform_range(plain.fd(), cipher.fd(), b, e, [&](unsigned char* p, unsigned long n) {
        return encrypter.encrypt_update(p, n, p);
      });
    }));

    report("decrypt", size, in_parallel(size, workers, [&](unsigned long b, unsigned long e) {
      CtrDecrypter decrypter(mode, key.data(), iv.data(), b);
      transform_range(cipher.fd(), restored.fd(), b, e, [&](unsigned char* p, unsigned long n) {
        return decrypter.decrypt_update(p, n, p);
      });
    }));

    // Atomic because several workers may add at once. Both count buffers, not bytes.
    std::atomic<unsigned long> mismatches{0}, unchanged{0};
    report("verify", size, in_parallel(size, workers, [&](unsigned long b, unsigned long e) {
      std::vector<unsigned char> a(kBufferSize), r(kBufferSize), c(kBufferSize);
      for (unsigned long at = b; at < e;) {
        const std::size_t n = std::min<unsigned long>(kBufferSize, e - at);
        read_exactly(plain.fd(), a.data(), n, at);
        read_exactly(restored.fd(), r.data(), n, at);
        read_exactly(cipher.fd(), c.data(), n, at);
        if (std::memcmp(a.data(), r.data(), n) != 0) ++mismatches;
        // Ciphertext that equals the plaintext in its first 16 bytes is taken as a sign that
        // nothing was encrypted. Shorter tails are skipped: a single byte would match by chance
        // about once in 256, and a 16-byte compare would read past the n bytes just loaded.
        if (n >= 16 && std::memcmp(a.data(), c.data(), 16) == 0) ++unchanged;
        at += n;
      }
    }));

    if (mismatches != 0 || unchanged != 0) {
      std::printf("FAILED: %lu buffers differ after the round trip, %lu left unencrypted\n",
                  mismatches.load(), unchanged.load());
      return 1;
    }
    std::puts("round trip ok: every byte restored");
    return 0;
  } catch (const std::exception& e) {
    // The File objects live inside the try block, so the three files have already been deleted
    // when this message is printed.
    std::fprintf(stderr, "parallel_ctr_demo: %s\n", e.what());
    return 2;
  }
}

// qvx against `openssl enc -aes-256-ctr` on the same 1 GiB file in the same
// run, beside a plain parallel pread/pwrite copy of the file (the I/O limit),
// with the peak resident memory of each command.
//
//   QVX=build/tools/qvx KMS_DEV_SERVER=build/tools/kms-dev-server build/bench/qvx_bench
//
// QVX_BENCH_SIZE sets the file size (default 1G), QVX_BENCH_DIR its folder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// A child's peak resident memory counts what it shared with this process
// when it was forked, so this process must stay small: a fixed mmap
// threshold returns the copy benchmark's buffers to the system when freed.
const int kFixedMmapThreshold = mallopt(M_MMAP_THRESHOLD, 1 << 20);

struct Fixture {
  std::string dir, input, qvx, server_ca, kms_host;
  unsigned long size = 1ul << 30;
  pid_t server = -1;

  Fixture() {
    const char* q = std::getenv("QVX");
    const char* s = std::getenv("KMS_DEV_SERVER");
    qvx = q ? q : "build/tools/qvx";
    const std::string server_path = s ? s : "build/tools/kms-dev-server";
    if (const char* n = std::getenv("QVX_BENCH_SIZE")) size = std::stoul(n) << (std::string(n).back() == 'G' ? 30 : 0);
    const char* base = std::getenv("QVX_BENCH_DIR");
    char tmpl[256];
    std::snprintf(tmpl, sizeof tmpl, "%s/qvx-bench-XXXXXX", base ? base : "/tmp");
    dir = mkdtemp(tmpl);
    input = dir + "/input";
    std::system(("head -c " + std::to_string(size) + " /dev/urandom > " + input).c_str());
    std::ofstream(dir + "/creds") << "AKIDBENCH bench-secret\n";
    server_ca = dir + "/ca.pem";
    const std::string command = server_path + " --credentials " + dir + "/creds --key ring key --ca-out " +
                                server_ca + " > " + dir + "/server.out & echo $! > " + dir + "/server.pid";
    std::system(command.c_str());
    for (int i = 0; i < 100 && kms_host.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::ifstream out(dir + "/server.out");
      std::string line;
      if (std::getline(out, line) && line.rfind("listening on ", 0) == 0) kms_host = line.substr(13);
    }
    std::ifstream(dir + "/server.pid") >> server;
    setenv("QVX_ACCESS_KEY_ID", "AKIDBENCH", 1);
    setenv("QVX_SECRET_ACCESS_KEY", "bench-secret", 1);
  }
  ~Fixture() {
    if (server > 0) kill(server, SIGTERM);
    std::system(("rm -rf " + dir).c_str());
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// run_timed runs |command| through the shell and returns its wall time; the
// peak resident memory of the command goes to |peak_rss_kib|.
double run_timed(const std::string& command, long& peak_rss_kib) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  wait4(pid, &status, 0, &usage);
  peak_rss_kib = usage.ru_maxrss;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void run_command(benchmark::State& state, const std::string& command) {
  Fixture& f = fixture();
  long peak = 0;
  for (auto _ : state) {
    std::system(("rm -f " + f.dir + "/output").c_str());
    const double seconds = run_timed(command, peak);
    if (seconds < 0) {
      state.SkipWithError(("failed: " + command).c_str());
      return;
    }
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.size));
  state.counters["peak_rss_mib"] = static_cast<double>(peak) / 1024;
}

unsigned cores() { return std::max(1u, std::thread::hardware_concurrency()); }

void BM_QvxEncrypt(benchmark::State& state, const char* format) {
  Fixture& f = fixture();
  run_command(state, f.qvx + " encrypt -q --format " + format + " -j " + std::to_string(state.range(0)) +
                         " --kms-host " + f.kms_host + " --kms-ca " + f.server_ca +
                         " --keyring ring --key-name key " + f.input + " " + f.dir + "/output");
}

// openssl enc as it is, and followed by an fsync of its output: qvx makes
// its output durable (fsync, then rename) before it reports success.
void BM_OpenSslEnc(benchmark::State& state, bool then_sync) {
  Fixture& f = fixture();
  const std::string output = f.dir + "/output";
  run_command(state, "openssl enc -aes-256-ctr -K " + std::string(64, '1') + " -iv " + std::string(32, '2') +
                         " -in " + f.input + " -out " + output + (then_sync ? " && sync " + output : ""));
}

// The I/O limit: the file copied by |threads| threads (one: what qvx -j 1 is
// held against) with pread and pwrite
// in 16 MiB pieces, in this process.
void BM_ParallelCopy(benchmark::State& state) {
  Fixture& f = fixture();
  const unsigned threads = static_cast<unsigned>(state.range(0));
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int in = open(f.input.c_str(), O_RDONLY);
    const int out = open((f.dir + "/output").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // A copy that stopped short would time as a fast one.
    std::atomic<bool> failed{in < 0 || out < 0};
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads && !failed; ++t) {
      workers.emplace_back([&, t] {
        std::vector<char> buffer(16 << 20);
        const unsigned long begin = f.size * t / threads, end = f.size * (t + 1) / threads;
        for (unsigned long at = begin; at < end; at += buffer.size()) {
          const size_t n = std::min<unsigned long>(buffer.size(), end - at);
          if (pread(in, buffer.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n) ||
              pwrite(out, buffer.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) {
            failed = true;
            return;
          }
        }
      });
    }
    for (auto& w : workers) w.join();
    if (out >= 0 && fsync(out) != 0) failed = true;
    if (in >= 0) close(in);
    if (out >= 0 && close(out) != 0) failed = true;
    if (failed) {
      state.SkipWithError("the pread/pwrite copy failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.size));
}

BENCHMARK_CAPTURE(BM_OpenSslEnc, as_is, false)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpenSslEnc, then_fsync, true)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_QvxEncrypt, chunked, "chunked")->Arg(1)->Arg(cores())->Iterations(1)->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_QvxEncrypt, ctr, "ctr")->Arg(1)->Arg(cores())->Iterations(1)->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParallelCopy)->Arg(1)->Arg(cores())->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

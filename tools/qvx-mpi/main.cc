// qvx-mpi: qvx's encrypt, decrypt and verify over the ranks of an MPI job,
// with MPI-IO:  mpirun -n 256 qvx-mpi encrypt big.h5 big.h5.qvx
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "tools/qvx-mpi/agreement.h"
#include "tools/qvx-mpi/job.h"
#include "tools/qvx-mpi/mpi_session.h"
#include "tools/qvx/commands.h"
#include "tools/qvx/errors.h"
#include "tools/qvx/kms.h"
#include "tools/qvx/process.h"
#include "tools/qvx/settings.h"

namespace {

using qvx::Error;
using qvx::Exit;

const char kUsage[] = R"(usage: mpirun [-n N] qvx-mpi COMMAND [options] FILES

commands (qvx's, over the ranks of the job):
  encrypt IN OUT    encrypt IN into OUT (chunked CTR-GMAC by default)
  decrypt IN OUT    decrypt a file of either format
  verify FILE       check every chunk's tag; writes nothing

options: qvx's (see qvx COMMAND --help), and
  -j N                   threads per rank (default 1)
  --mpi-hint KEY=VALUE   an MPI-IO hint for every file, e.g. striping_unit=4194304
  --kms-per-rank         every rank has the KMS unwrap the key itself, so the
                         key never crosses the interconnect (N KMS requests
                         instead of one)

Chunks are divided between the ranks, then between each rank's threads. Rank
0 makes the job's one KMS request and broadcasts the header and data key. A
failure on any rank stops every rank with the same exit code (qvx's) and
leaves OUT as it was.
)";

struct Parsed {
  qvx::Common common;
  qvx::EncryptOptions encrypt;
  qvx_mpi::Hints hints;
  bool kms_per_rank = false;
  std::vector<std::string> files;
  bool help = false;
};

Parsed parse(const std::string& command, int argc, char** argv) {
  Parsed p;
  p.common.workers = 1;
  static const std::set<std::string> kms = {"--kms-host", "--kms-ca", "--region", "--keyring", "--key-name",
                                            "--credentials"};
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw Error(Exit::kUsage, arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") p.help = true;
    else if (arg == "--quiet" || arg == "-q") p.common.quiet = true;
    else if (arg == "--json") p.common.json = true;
    else if (arg == "--force" || arg == "-f") p.common.force = true;
    else if (arg == "-j" || arg == "--jobs") {
      p.common.workers = static_cast<unsigned>(qvx::parse_count("-j", value(), 1, qvx::kMaxWorkers));
    } else if (arg == "--header-size") {
      p.common.header_size = qvx::parse_size("--header-size", value(), qvx::kMinHeaderSize, qvx::kMaxHeaderSize);
    }
    else if (kms.count(arg)) p.common.kms_flags[arg.substr(2)] = value();
    else if (arg == "--mpi-hint") p.hints.push_back(qvx_mpi::parse_hint(value()));
    else if (arg == "--kms-per-rank") p.kms_per_rank = true;
    else if (command == "encrypt" && arg == "--format") {
      p.encrypt.format = value();
      if (p.encrypt.format != "chunked" && p.encrypt.format != "ctr") {
        throw Error(Exit::kUsage, "--format is chunked or ctr");
      }
    } else if (command == "encrypt" && arg == "--bits") {
      const std::string bits = value();
      if (bits != "128" && bits != "256") throw Error(Exit::kUsage, "--bits is 128 or 256");
      p.encrypt.bits = bits == "128" ? 128 : 256;
    } else if (command == "encrypt" && arg == "--chunk-size") {
      p.encrypt.chunk_size = qvx::parse_size("--chunk-size", value(), 1024, qvx::kMaxChunkSize);
    }
    else if (command == "encrypt" && arg == "--extra") p.encrypt.extra = value();
    else if (!arg.empty() && arg[0] == '-' && arg != "-") {
      throw Error(Exit::kUsage, "unknown option " + arg + " (see qvx-mpi --help)");
    } else {
      p.files.push_back(arg);
    }
  }
  return p;
}

void expect_files(const Parsed& p, std::size_t n, const std::string& command) {
  if (p.files.size() != n) {
    throw Error(Exit::kUsage, "qvx-mpi " + command + " takes " + (n == 1 ? "one file" : "IN and OUT"));
  }
}

// run parses the command line and runs the command, collectively. The
// command line is the same on every rank, so its errors need no agreement:
// rank 0 reports them.
int run(const qvx_mpi::MpiSession& session, int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  Parsed p;
  try {
    if (command.empty() || command == "--help" || command == "-h" || command == "help") {
      if (session.rank() == 0) std::cout << kUsage;
      return command.empty() ? static_cast<int>(Exit::kUsage) : 0;
    }
    if (command != "encrypt" && command != "decrypt" && command != "verify") {
      throw Error(Exit::kUsage, "unknown command " + command + " (see qvx-mpi --help)");
    }
    p = parse(command, argc, argv);
    if (p.help) {
      if (session.rank() == 0) std::cout << kUsage;
      return 0;
    }
    expect_files(p, command == "verify" ? 1 : 2, command);
  } catch (const Error& e) {
    if (session.rank() == 0) std::cerr << "qvx-mpi: " << e.what() << "\n";
    return static_cast<int>(e.exit());
  }

  qvx_mpi::Job job;
  job.comm = session.comm();
  job.rank = session.rank();
  job.ranks = session.size();
  job.serialized = p.common.workers > 1 && !session.threads_may_call_mpi();
  job.kms_per_rank = p.kms_per_rank;
  job.hints = p.hints;
  // The library's warnings (a failed tag, a KMS answer) are turned into
  // qvx's messages; glog itself writes nothing.
  qvx::quiet_library_logs();
  qvx::keep_keys_out_of_core_dumps();
  try {
    if (command == "encrypt") qvx_mpi::encrypt(job, p.common, p.encrypt, p.files[0], p.files[1]);
    else if (command == "decrypt") qvx_mpi::decrypt(job, p.common, p.files[0], p.files[1]);
    else qvx_mpi::verify(job, p.common, p.files[0]);
    return 0;
  } catch (const qvx_mpi::AgreedFailure& e) {
    return static_cast<int>(e.exit());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const qvx_mpi::MpiSession session(&argc, &argv);
  return run(session, argc, argv);
}

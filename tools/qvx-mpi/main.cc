// qvx-mpi: qvx's encrypt, decrypt and verify over the ranks of an MPI job,
// with MPI-IO:  mpirun -n 256 qvx-mpi encrypt big.h5 big.h5.qvx
#include <iostream>
#include <string>
#include <vector>

#include "tools/qvx-mpi/agreement.h"
#include "tools/qvx-mpi/job.h"
#include "tools/qvx-mpi/mpi_session.h"
#include "tools/qvx/errors.h"
#include "tools/qvx/help.h"
#include "tools/qvx/invocation.h"
#include "tools/qvx/kms.h"
#include "tools/qvx/options.h"
#include "tools/qvx/process.h"

namespace {

using qvx::Error;
using qvx::Exit;

const char kUsage[] = R"(usage: mpirun [-n N] qvx-mpi COMMAND [options] FILES

commands (qvx's, over the ranks of the job):
  encrypt IN OUT    encrypt IN into OUT (chunked CTR-GMAC by default)
  decrypt IN OUT    decrypt a file of either format
  verify FILE       check every chunk's tag; writes nothing

options: qvx's (see qvx help COMMAND), and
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
  qvx::Invocation invocation;
  qvx_mpi::Hints hints;
  bool kms_per_rank = false;
  bool help = false;
};

// parse takes qvx-mpi's own options out of the arguments and gives the rest
// to qvx's parser, so that every qvx option keeps its forms and checks.
Parsed parse(const std::string& command, const std::vector<std::string>& args) {
  Parsed p;
  std::vector<std::string> rest;
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (options_ended || arg == "--") {
      options_ended = true;
      rest.push_back(arg);
    } else if (arg == "--kms-per-rank") {
      p.kms_per_rank = true;
    } else if (arg == "--mpi-hint") {
      if (i + 1 == args.size()) throw Error(Exit::kUsage, "--mpi-hint needs a value: KEY=VALUE");
      p.hints.push_back(qvx_mpi::parse_hint(args[++i]));
    } else if (arg.rfind("--mpi-hint=", 0) == 0) {
      p.hints.push_back(qvx_mpi::parse_hint(arg.substr(11)));
    } else {
      rest.push_back(arg);
    }
  }
  const qvx::ParsedArgs parsed = qvx::parse_args(command, rest);
  p.help = parsed.has("--help");
  if (p.help) return p;
  p.invocation = qvx::invocation(command, parsed);
  // One thread per rank unless asked: the ranks are the workers.
  if (parsed.values.count("--jobs") == 0) p.invocation.common.workers = 1;
  for (const std::string& file : p.invocation.files) {
    if (file == "-") throw Error(Exit::kUsage, "- (standard input or output) is no file for MPI-IO: give a file name");
  }
  return p;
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
    p = parse(command, std::vector<std::string>(argv + 2, argv + argc));
    if (p.help) {
      if (session.rank() == 0) std::cout << qvx::command_help(command) << "\n" << kUsage;
      return 0;
    }
  } catch (const Error& e) {
    if (session.rank() == 0) std::cerr << "qvx-mpi: " << e.what() << "\n";
    return static_cast<int>(e.exit());
  }

  qvx_mpi::Job job;
  job.comm = session.comm();
  job.rank = session.rank();
  job.ranks = session.size();
  const qvx::Invocation& inv = p.invocation;
  // A rank's threads, and the read-ahead of a single one, call MPI at once.
  job.serialized = !session.threads_may_call_mpi();
  job.kms_per_rank = p.kms_per_rank;
  job.hints = p.hints;
  // The library's warnings (a failed tag, a KMS answer) are turned into
  // qvx's messages; glog itself writes nothing.
  qvx::quiet_library_logs();
  qvx::keep_keys_out_of_core_dumps();
  try {
    if (command == "encrypt") qvx_mpi::encrypt(job, inv.common, inv.encrypt, inv.files[0], inv.files[1]);
    else if (command == "decrypt") qvx_mpi::decrypt(job, inv.common, inv.files[0], inv.files[1]);
    else qvx_mpi::verify(job, inv.common, inv.files[0]);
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

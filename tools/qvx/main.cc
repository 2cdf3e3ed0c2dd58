// qvx: encrypt, decrypt, verify and inspect files with libquorvantix_gpu.
#include <unistd.h>

#include <iostream>
#include <set>
#include <thread>
#include <vector>

#include "tools/qvx/commands.h"
#include "tools/qvx/errors.h"
#include "tools/qvx/version.h"

namespace {

const char kUsage[] = R"(usage: qvx COMMAND [options] FILES

commands:
  encrypt IN OUT    encrypt IN into OUT (chunked CTR-GMAC by default)
  decrypt IN OUT    decrypt a file of either format
  verify FILE       check every chunk's tag; writes nothing
  inspect FILE      show the header fields that need no key, and the chunks
  kms-dev [ARGS]    run the development KMS server (kms-dev-server ARGS)

Run "qvx COMMAND --help" for a command's options.
)";

const char kEncryptHelp[] = R"(usage: qvx encrypt [options] IN OUT

  --format chunked|ctr   chunked CTR-GMAC (default: every chunk authenticated)
                         or plain CTR (no tags; 256 KiB header region)
  --bits 128|256         AES key size (default 256)
  --chunk-size N         chunk size, tag included (default 16M)
  --header-size N        header region (default 4096 chunked, 262144 ctr)
  --extra TEXT           a text stored in the header, readable without the key
  -j N                   workers (default: the number of cores)
  --force                replace OUT if it exists
An empty IN is stored in the plain CTR format: the chunked format needs at
least one byte.
)";

const char kDecryptHelp[] = R"(usage: qvx decrypt [options] IN OUT

Tells the two formats apart by their header. No plaintext of a chunk that
fails its tag is written; on any failure OUT is left as it was.

  --header-size N   the header region the file was written with
  -j N              workers (default: the number of cores)
  --force           replace OUT if it exists
)";

const char kVerifyHelp[] = R"(usage: qvx verify [options] FILE

Checks every chunk's tag of a chunked file and writes nothing.

  --header-size N   the header region the file was written with
  -j N              workers (default: the number of cores)
)";

const char kInspectHelp[] = R"(usage: qvx inspect [--header-size N] [--json] FILE

Shows the mode, chunk size, timestamp, extra text and geometry: everything
that needs no key. Contacts no KMS.
)";

const char kCommonHelp[] = R"(
KMS (flags override $XDG_CONFIG_HOME/quorvantix/config, "name = value" lines
with the flag names without dashes):
  --kms-host HOST[:PORT]   --kms-ca FILE   --region R   --keyring NAME
  --key-name NAME          --credentials FILE
Credentials: QVX_ACCESS_KEY_ID and QVX_SECRET_ACCESS_KEY, or a credentials
file (default $XDG_CONFIG_HOME/quorvantix/credentials, with access_key_id and
secret_access_key lines) that only its owner may read. Never on the command
line.
Output: --quiet (no progress, no summary), --json (a summary on stdout).
Sizes: 4096, 16K, 16M, 1G.

Exit codes: 0 ok, 1 other failure, 2 usage, 3 not a qvx file, 4 wrong header
size, 5 tampered chunk, 6 truncated inside a chunk, 7 KMS unreachable or TLS
failure, 8 KMS refused the request, 9 missing credentials, 10 unreadable
input, 11 disk full, 12 output exists or is the input.
)";

using qvx::Error;
using qvx::Exit;

struct Parsed {
  qvx::Common common;
  qvx::EncryptOptions encrypt;
  std::vector<std::string> files;
  bool help = false;
};

Parsed parse(const std::string& command, int argc, char** argv) {
  Parsed p;
  p.common.workers = std::max(1u, std::thread::hardware_concurrency());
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
      const unsigned long j = qvx::parse_size(value());
      if (j == 0 || j > 1024) throw Error(Exit::kUsage, "-j takes a number from 1 to 1024");
      p.common.workers = static_cast<unsigned>(j);
    } else if (arg == "--header-size") p.common.header_size = qvx::parse_size(value());
    else if (kms.count(arg)) p.common.kms_flags[arg.substr(2)] = value();
    else if (command == "encrypt" && arg == "--format") {
      p.encrypt.format = value();
      if (p.encrypt.format != "chunked" && p.encrypt.format != "ctr") {
        throw Error(Exit::kUsage, "--format is chunked or ctr");
      }
    } else if (command == "encrypt" && arg == "--bits") {
      const std::string bits = value();
      if (bits != "128" && bits != "256") throw Error(Exit::kUsage, "--bits is 128 or 256");
      p.encrypt.bits = bits == "128" ? 128 : 256;
    } else if (command == "encrypt" && arg == "--chunk-size") p.encrypt.chunk_size = qvx::parse_size(value());
    else if (command == "encrypt" && arg == "--extra") p.encrypt.extra = value();
    else if (arg == "--access-key-id" || arg == "--secret-access-key") {
      throw Error(Exit::kUsage, "credentials are never taken on the command line: set QVX_ACCESS_KEY_ID and "
                                "QVX_SECRET_ACCESS_KEY, or use a credentials file");
    } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
      throw Error(Exit::kUsage, "unknown option " + arg + " (see qvx " + command + " --help)");
    } else {
      p.files.push_back(arg);
    }
  }
  return p;
}

void expect_files(const Parsed& p, std::size_t n, const std::string& command) {
  if (p.files.size() != n) {
    throw Error(Exit::kUsage, "qvx " + command + " takes " + (n == 1 ? "one file" : "IN and OUT") +
                                  " (see qvx " + command + " --help)");
  }
}

int run_kms_dev(int argc, char** argv) {
  // kms-dev-server is installed beside qvx.
  std::string self(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
  std::string server = "kms-dev-server";
  if (n > 0) {
    self.resize(static_cast<std::size_t>(n));
    const std::string dir = self.substr(0, self.rfind('/'));
    for (const std::string& candidate : {dir + "/kms-dev-server", dir + "/kms-dev-server/kms-dev-server"}) {
      if (::access(candidate.c_str(), X_OK) == 0) server = candidate;
    }
  }
  std::vector<char*> args = {server.data()};
  for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  std::cerr << "qvx: cannot run kms-dev-server: build or install it with the library, then run\n"
               "  kms-dev-server --credentials FILE --key RING NAME --ca-out ca.pem\n";
  return static_cast<int>(Exit::kFailure);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  try {
    if (command.empty() || command == "--help" || command == "-h" || command == "help") {
      std::cout << kUsage << kCommonHelp;
      return command.empty() ? static_cast<int>(Exit::kUsage) : 0;
    }
    if (command == "--version" || command == "version") return std::cout << qvx::version_text(), 0;
    if (command == "kms-dev") return run_kms_dev(argc, argv);
    const Parsed p = parse(command, argc, argv);
    if (command == "encrypt") {
      if (p.help) return std::cout << kEncryptHelp << kCommonHelp, 0;
      expect_files(p, 2, command);
      qvx::encrypt(p.common, p.encrypt, p.files[0], p.files[1]);
    } else if (command == "decrypt") {
      if (p.help) return std::cout << kDecryptHelp << kCommonHelp, 0;
      expect_files(p, 2, command);
      qvx::decrypt(p.common, p.files[0], p.files[1]);
    } else if (command == "verify") {
      if (p.help) return std::cout << kVerifyHelp << kCommonHelp, 0;
      expect_files(p, 1, command);
      qvx::verify(p.common, p.files[0]);
    } else if (command == "inspect") {
      if (p.help) return std::cout << kInspectHelp, 0;
      expect_files(p, 1, command);
      qvx::inspect(p.common, p.files[0]);
    } else {
      throw Error(Exit::kUsage, "unknown command " + command + " (see qvx --help)");
    }
    return 0;
  } catch (const Error& e) {
    std::cerr << "qvx: " << e.what() << "\n";
    return static_cast<int>(e.exit());
  } catch (const std::exception& e) {
    std::cerr << "qvx: " << e.what() << "\n";
    return static_cast<int>(Exit::kFailure);
  }
}

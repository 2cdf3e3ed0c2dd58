/*
 * Keeps the help texts as raw string literals and joins them on request into the short usage, the
 * full help or the help of one command. The texts repeat defaults, limits and exit codes that the
 * code defines elsewhere, and nothing ties the two together, so a change there has to be made here
 * by hand. Line breaks and quotes appear as typed; a closing parenthesis directly followed by a
 * double quote would end a literal early.
 */
#include "tools/qvx/help.h"

namespace qvx {
namespace {

// Shared by short_usage and full_help, so a new command is listed in both once it is added here.
const char kCommands[] = R"(commands:
  encrypt IN [OUT]  encrypt IN into OUT (chunked CTR-GMAC by default)
  decrypt IN [OUT]  decrypt a file of either format
  verify FILE       check every chunk's tag; writes nothing
  inspect FILE      show the header fields that need no key, and the chunks
  help [COMMAND]    this text, or a command's options
  version           the versions of qvx, the library, its dependencies and
                    the CPU engine tier
  kms-dev [ARGS]    run the development KMS server (kms-dev-server ARGS)
)";

// The 16M default is EncryptOptions::chunk_size, 16 << 20 = 16777216 bytes. The lower limit of 1K
// is not enough by itself: new_chunked_header also wants more than the header region + 16, so with
// a region of 4096 the smallest chunk size is 4113, and 1K needs a smaller --header-size such as
// 512.
const char kEncryptHelp[] = R"(usage: qvx encrypt [options] IN [OUT]
       qvx encrypt [options] IN -o OUT

IN or OUT "-" (or no OUT) is standard input or output, read and written
chunk by chunk; ciphertext never goes to a terminal.

  --format chunked|ctr   chunked CTR-GMAC (default: every chunk authenticated)
                         or plain CTR (no tags; 256 KiB header region)
  --bits 128|256         AES key size (default 256)
  --chunk-size N         chunk size, tag included, 1K to 1G (default 16M)
  --header-size N        header region, 512 to 1G (default 4096 chunked,
                         262144 ctr)
  --extra TEXT           a text stored in the header, readable without the key
  -j, --jobs N           workers, 1 to 1024 (default: the number of cores)
  -o, --output OUT       the output file
  -f, --force            replace OUT if it exists
Needs --keyring and --key-name: the KMS key that wraps the file's data key.
OUT is created 0644 (less the umask). An empty IN is stored in the plain CTR
format: the chunked format needs at least one byte.
)";

// The 0600 holds for a new file only: OutputFile lets a file replaced with --force keep the mode
// it had.
const char kDecryptHelp[] = R"(usage: qvx decrypt [options] IN [OUT]
       qvx decrypt [options] IN -o OUT

Tells the two formats apart by their header. No plaintext of a chunk that
fails its tag is written; on any failure OUT is left as it was. OUT is
created 0600. No --keyring or --key-name: the file names its own key.
IN or OUT "-" (or no OUT) is standard input or output. Standard output gets
each chunk once its tag matched, and a stream that fails later (a damaged or
truncated chunk) ends with an exit status other than 0: check it.

  --header-size N   the header region the file was written with
  -j, --jobs N      workers, 1 to 1024 (default: the number of cores)
  -o, --output OUT  the output file
  -f, --force       replace OUT if it exists
)";

const char kVerifyHelp[] = R"(usage: qvx verify [options] FILE

Checks every chunk's tag of a chunked file and writes nothing. No --keyring
or --key-name: the file names its own key.

  --header-size N   the header region the file was written with
  -j, --jobs N      workers, 1 to 1024 (default: the number of cores)
)";

// The three chunks at each end are kRowsAtEachEnd in header_report.cc; change both together.
const char kInspectHelp[] = R"(usage: qvx inspect [--header-size N] [--json] FILE

Shows the mode, chunk size, timestamp, extra text and geometry (the first
and last three chunks): everything that needs no key. Contacts no KMS. The
header region's size is the one its zero padding shows, else the given or
default one, said to be unconfirmed.
)";

// Starts with a line break on purpose: it is appended to texts that end in one, which leaves a
// blank line between them. The exit codes repeat the Exit enum in errors.h. Signals are not in
// that enum: TERM is signal 15 and gives 128 + 15 = 143.
const char kCommonHelp[] = R"(
KMS (flags override $XDG_CONFIG_HOME/quorvantix/config, "name = value" lines
with the flag names without dashes; relative file names there are taken from
the config file's folder):
  --kms-host HOST[:PORT]   --kms-ca FILE   --region R   --keyring NAME
  --key-name NAME          --credentials FILE
Credentials: QVX_ACCESS_KEY_ID and QVX_SECRET_ACCESS_KEY, or a credentials
file (default $XDG_CONFIG_HOME/quorvantix/credentials) with access_key_id and
secret_access_key lines, or one "ID SECRET" line as kms-dev-server reads it,
that only its owner may read. Never on the command line.
Output: nothing on stderr on success unless it is a terminal; -v, --verbose
(the summary anyway), -q, --quiet (no progress, no summary), --json (a
summary on stdout, and {"ok": false, "exit": N, "error": "..."} on failure).
Sizes: 4096, 16K, 16M, 1G. Options: --OPTION VALUE or --OPTION=VALUE, -j4;
"--" ends the options (for a file named like one).

Exit codes: 0 ok, 1 other failure, 2 usage, 3 not a qvx file or a damaged
header, 4 wrong header size, 5 tampered chunk, 6 truncated inside a chunk,
7 KMS unreachable, TLS failure or no answer in time, 8 KMS refused the
request or sent no KMS answer, 9 missing credentials, 10 unreadable input,
11 disk full, 12 output exists, is the input or is not a regular file;
128 + N after signal N (INT, TERM, HUP, PIPE), the unfinished output removed.
)";

}  // namespace

// The first piece is made a std::string because two character arrays cannot be joined with +; the
// rest is then appended to it.
std::string short_usage() {
  return std::string("usage: qvx COMMAND [options] FILES\n\n") + kCommands +
         "\nRun \"qvx help\" for the shared options, \"qvx help COMMAND\" for a command's.\n";
}

std::string full_help() { return std::string("usage: qvx COMMAND [options] FILES\n\n") + kCommands + kCommonHelp; }

// Compares |command| with three names and returns the inspect text for everything else, "version"
// or a misspelt name included, so a caller has to sort those out before calling.
std::string command_help(const std::string& command) {
  if (command == "encrypt") return std::string(kEncryptHelp) + kCommonHelp;
  if (command == "decrypt") return std::string(kDecryptHelp) + kCommonHelp;
  if (command == "verify") return std::string(kVerifyHelp) + kCommonHelp;
  // Goes without kCommonHelp, which is mostly about KMS flags and credentials: inspect contacts no
  // KMS.
  return kInspectHelp;
}

}  // namespace qvx

/*
 * Turns the options and operands that parse_args collected into an Invocation. An option that was
 * not given leaves its field as it was, apart from the worker count, which starts from the
 * machine's cores. Choices are checked here against fixed words, while numbers go through
 * parse_count and parse_size with their bounds. The file list is built last, because --output and
 * the standard output default both add to it before it is counted.
 */
#include "tools/qvx/invocation.h"

#include <unistd.h>

#include <algorithm>
#include <thread>

#include "tools/qvx/errors.h"
#include "tools/qvx/settings.h"

namespace qvx {

Invocation invocation(const std::string& command, const ParsedArgs& args) {
  Invocation inv;
  Common& c = inv.common;
  // hardware_concurrency may return 0 when the count is unknown; the clamp turns that into one
  // worker.
  c.workers = static_cast<unsigned>(
      std::clamp<unsigned long>(std::thread::hardware_concurrency(), 1, kMaxWorkers));
  const auto value = [&](const char* name) -> const std::string* {
    const auto it = args.values.find(name);
    return it == args.values.end() ? nullptr : &it->second;
  };
  if (const auto* v = value("--jobs")) c.workers = static_cast<unsigned>(parse_count("-j", *v, 1, kMaxWorkers));
  if (const auto* v = value("--header-size")) {
    c.header_size = parse_size("--header-size", *v, kMinHeaderSize, kMaxHeaderSize);
  }
  for (const char* name : {"--kms-host", "--kms-ca", "--region", "--keyring", "--key-name", "--credentials"}) {
    // name + 2 skips the two dashes, so "--kms-host" is stored under "kms-host".
    if (const auto* v = value(name)) c.kms_flags[name + 2] = *v;
  }
  c.json = args.has("--json");
  // --quiet wins over --verbose when both are given.
  c.force = args.has("--force");
  // Success is silent unless someone watches stderr or asks for the summary.
  c.quiet = args.has("--quiet") || (!args.has("--verbose") && ::isatty(STDERR_FILENO) == 0);

  EncryptOptions& e = inv.encrypt;
  if (const auto* v = value("--format")) {
    if (*v != "chunked" && *v != "ctr") throw Error(Exit::kUsage, "--format is chunked or ctr, not " + *v);
    e.format = *v;
  }
  if (const auto* v = value("--bits")) {
    if (*v != "128" && *v != "256") throw Error(Exit::kUsage, "--bits is 128 or 256, not " + *v);
    e.bits = *v == "128" ? 128 : 256;
  }
  if (const auto* v = value("--chunk-size")) e.chunk_size = parse_size("--chunk-size", *v, 1024, kMaxChunkSize);
  if (const auto* v = value("--extra")) e.extra = *v;

  inv.files = args.operands;
  const bool two = command == "encrypt" || command == "decrypt";
  // The output goes after the operands, so "encrypt a -o b" gives the files a, b, the same as
  // "encrypt a b".
  if (const auto* out = value("--output")) inv.files.push_back(*out);
  if (two && inv.files.size() == 1) inv.files.push_back("-");  // no OUT: standard output
  if (inv.files.size() != (two ? 2u : 1u)) {
    throw Error(Exit::kUsage, "qvx " + command + " takes " + (two ? "IN and OUT (or IN -o OUT)" : "one file") +
                                  ", not " + std::to_string(args.operands.size()) + " file" +
                                  (args.operands.size() == 1 ? "" : "s") + " (see qvx help " + command + ")");
  }
  return inv;
}

}  // namespace qvx

// qvx: encrypt, decrypt, verify and inspect files with libquorvantix_gpu.
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "tools/qvx/commands.h"
#include "tools/qvx/errors.h"
#include "tools/qvx/help.h"
#include "tools/qvx/invocation.h"
#include "tools/qvx/options.h"
#include "tools/qvx/version.h"

namespace {

using qvx::Error;
using qvx::Exit;

// Replaces this process with kms-dev-server, so it returns only when execvp has failed. Arguments
// after "kms-dev" are passed on unparsed.
int run_kms_dev(int argc, char** argv) {
  // kms-dev-server is installed beside qvx.
  std::string self(4096, '\0');
  // readlink writes no terminating null and returns the length, which is why the string is cut to
  // n afterwards. When it fails, the bare name below is kept and execvp searches PATH for it.
  const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
  std::string server = "kms-dev-server";
  if (n > 0) {
    self.resize(static_cast<std::size_t>(n));
    const std::string dir = self.substr(0, self.rfind('/'));
    // Both places are tried and the later match wins, so the copy in the subdirectory is preferred
    // if both are executable.
    for (const std::string& candidate : {dir + "/kms-dev-server", dir + "/kms-dev-server/kms-dev-server"}) {
      if (::access(candidate.c_str(), X_OK) == 0) server = candidate;
    }
  }
  // The array points into server and argv without copying, so both must stay alive until the exec.
  // Index 2 skips "qvx" and "kms-dev"; execvp needs the null pointer at the end.
  std::vector<char*> args = {server.data()};
  for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execvp(args[0], args.data());
  std::cerr << "qvx: cannot run kms-dev-server: build or install it with the library, then run\n"
               "  kms-dev-server --credentials FILE --key RING NAME --ca-out ca.pem\n";
  return static_cast<int>(Exit::kFailure);
}

// Answers help, version and kms-dev first, since these need no option parsing. The four file
// commands then go through parse_args and invocation, and failures leave as exceptions for main to
// report.
int run(const std::string& command, const std::vector<std::string>& rest, int argc, char** argv) {
  if (command.empty()) return std::cerr << qvx::short_usage(), static_cast<int>(Exit::kUsage);
  if (command == "--help" || command == "-h") return std::cout << qvx::full_help(), 0;
  if (command == "help") {
    if (rest.empty()) return std::cout << qvx::full_help(), 0;
    if (rest.size() > 1 || qvx::command_bit(rest[0]) == 0) {
      throw Error(Exit::kUsage, "qvx help takes one of encrypt, decrypt, verify, inspect");
    }
    return std::cout << qvx::command_help(rest[0]), 0;
  }
  if (command == "--version" || command == "version") return std::cout << qvx::version_text(), 0;
  if (command == "kms-dev") return run_kms_dev(argc, argv);
  if (qvx::command_bit(command) == 0) throw Error(Exit::kUsage, "unknown command " + command + " (see qvx --help)");

  const qvx::ParsedArgs args = qvx::parse_args(command, rest);
  // Checked before invocation, which would reject a command line without files; "qvx encrypt
  // --help" has none. A parse error elsewhere on the line still comes first.
  if (args.has("--help")) return std::cout << qvx::command_help(command), 0;
  const qvx::Invocation inv = qvx::invocation(command, args);
  // The indexing relies on invocation having checked the count: two files for encrypt and decrypt,
  // one for the others.
  if (command == "encrypt") qvx::encrypt(inv.common, inv.encrypt, inv.files[0], inv.files[1]);
  else if (command == "decrypt") qvx::decrypt(inv.common, inv.files[0], inv.files[1]);
  else if (command == "verify") qvx::verify(inv.common, inv.files[0]);
  else qvx::inspect(inv.common, inv.files[0]);
  return 0;
}

// A failure is one line on stderr and, with --json, a document on stdout.
int fail(bool json, Exit exit, const std::string& message) {
  std::cerr << "qvx: " << message << "\n";
  if (json) {
    std::cout << nlohmann::json{{"ok", false}, {"exit", static_cast<int>(exit)}, {"error", message}}.dump()
              << std::endl;
  }
  return static_cast<int>(exit);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  // With no command, argc is 1 and min gives 1, so the range is empty rather than starting past
  // the end of argv.
  const std::vector<std::string> rest(argv + std::min(argc, 2), argv + argc);
  // Known before parsing, so that a usage error is reported in JSON too.
  const auto end_of_options = std::find(rest.begin(), rest.end(), "--");
  // The search stops at "--", since a "--json" after it is the name of a file.
  const bool json = std::find(rest.begin(), end_of_options, "--json") != end_of_options;
  try {
    return run(command, rest, argc, argv);
  } catch (const Error& e) {
    // An Error carries its own exit code; other standard exceptions all end as kFailure.
    return fail(json, e.exit(), e.what());
  } catch (const std::exception& e) {
    return fail(json, Exit::kFailure, e.what());
  }
}

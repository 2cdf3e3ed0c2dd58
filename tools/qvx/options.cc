/*
 * Holds the table of options and parses the arguments after the command name against it.
 * parse_args walks the arguments once, finds each option by its long or short name, checks through
 * the table's command bits that the command has it, and files it under its long name as a flag or
 * a value. Everything else becomes an operand. A bad argument throws a usage error at once, so the
 * first one on the line is the one reported.
 */
#include "tools/qvx/options.h"

#include "tools/qvx/errors.h"

namespace qvx {
namespace {

// The masks build on each other: 2 | 4 is 6 for the commands that read an encrypted file, 7 with
// encrypt, and 15 with inspect, which takes none of the KMS options.
constexpr unsigned kReadCommands = kDecryptCommand | kVerifyCommand;
constexpr unsigned kKeyCommands = kEncryptCommand | kReadCommands;
constexpr unsigned kAllCommands = kKeyCommands | kInspectCommand;

const OptionSpec* find_long(const std::string& name) {
  for (const OptionSpec& o : option_table()) {
    if (name == o.name) return &o;
  }
  return nullptr;
}

const OptionSpec* find_short(char c) {
  for (const OptionSpec& o : option_table()) {
    // Long-only options hold 0 here, and the first test keeps them from ever matching a character.
    if (o.short_name != 0 && o.short_name == c) return &o;
  }
  return nullptr;
}

[[noreturn]] void usage(const std::string& command, const std::string& message) {
  throw Error(Exit::kUsage, message + " (see qvx help " + command + ")");
}

}  // namespace

// The table is built on first use and lives until the program ends, so the pointers that find_long
// and find_short return stay valid.
const std::vector<OptionSpec>& option_table() {
  static const std::vector<OptionSpec> table = {
      {"--format", 0, "chunked|ctr", kEncryptCommand},
      {"--bits", 0, "128|256", kEncryptCommand},
      {"--chunk-size", 0, "N", kEncryptCommand},
      {"--header-size", 0, "N", kAllCommands},
      {"--extra", 0, "TEXT", kEncryptCommand},
      {"--jobs", 'j', "N", kKeyCommands},
      {"--force", 'f', nullptr, kEncryptCommand | kDecryptCommand},
      {"--output", 'o', "FILE", kEncryptCommand | kDecryptCommand},
      {"--kms-host", 0, "HOST[:PORT]", kKeyCommands},
      {"--kms-ca", 0, "FILE", kKeyCommands},
      {"--region", 0, "R", kKeyCommands},
      {"--keyring", 0, "NAME", kKeyCommands},
      {"--key-name", 0, "NAME", kKeyCommands},
      {"--credentials", 0, "FILE", kKeyCommands},
      {"--quiet", 'q', nullptr, kAllCommands},
      {"--verbose", 'v', nullptr, kAllCommands},
      {"--json", 0, nullptr, kAllCommands},
      {"--help", 'h', nullptr, kAllCommands},
  };
  return table;
}

unsigned command_bit(const std::string& command) {
  if (command == "encrypt") return kEncryptCommand;
  if (command == "decrypt") return kDecryptCommand;
  if (command == "verify") return kVerifyCommand;
  if (command == "inspect") return kInspectCommand;
  return 0;
}

ParsedArgs parse_args(const std::string& command, const std::vector<std::string>& args) {
  const unsigned bit = command_bit(command);
  ParsedArgs parsed;
  // take records |option| with |value| (null for a flag), after checking that
  // this command has it.
  auto take = [&](const OptionSpec& option, const std::string& given, const std::string* value) {
    // The error quotes the option as the user typed it, while the result is stored under the long
    // name: "-j" and "--jobs" share one entry.
    if ((option.commands & bit) == 0) usage(command, "qvx " + command + " has no option " + given);
    if (value == nullptr) parsed.flags.insert(option.name);
    else parsed.values[option.name] = *value;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Moves i past the value, so the main loop does not see it again. The next argument is taken
    // whatever it looks like, even if it starts with a dash.
    auto next_value = [&](const std::string& given) -> std::string {
      if (i + 1 >= args.size()) usage(command, given + " needs a value");
      return args[++i];
    };
    if (arg == "--") {
      parsed.operands.insert(parsed.operands.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    // The size test lets through "-" and also an empty argument, which becomes an operand.
    if (arg.size() < 2 || arg[0] != '-') {
      parsed.operands.push_back(arg);  // a file, or "-" for a standard stream
      continue;
    }
    if (arg[1] == '-') {
      // Only the first "=" splits, so "--extra=a=b" gives the value "a=b". Without one, eq is npos
      // and substr returns the whole argument.
      const auto eq = arg.find('=');
      const std::string name = arg.substr(0, eq);
      // Tested before the table lookup, which would call these merely unknown. The name is already
      // cut at "=", so both spellings are caught and the value is not echoed.
      if (name == "--access-key-id" || name == "--secret-access-key") {
        throw Error(Exit::kUsage, "credentials are never taken on the command line: set QVX_ACCESS_KEY_ID and "
                                  "QVX_SECRET_ACCESS_KEY, or use a credentials file");
      }
      const OptionSpec* option = find_long(name);
      if (option == nullptr) usage(command, "unknown option " + name);
      if (option->value == nullptr) {
        if (eq != std::string::npos) usage(command, name + " takes no value");
        take(*option, name, nullptr);
      } else {
        // "--extra=" gives an empty value and does not reach for the next argument.
        const std::string value = eq != std::string::npos ? arg.substr(eq + 1) : next_value(name);
        take(*option, name, &value);
      }
      continue;
    }
    // Short options: flags may be bundled; a value may follow attached.
    for (std::size_t k = 1; k < arg.size(); ++k) {
      const std::string given = std::string("-") + arg[k];
      const OptionSpec* option = find_short(arg[k]);
      if (option == nullptr) usage(command, "unknown option " + given);
      if (option->value == nullptr) {
        take(*option, given, nullptr);
        continue;
      }
      // The rest of the argument is the value: in "-qj4", q is recorded as a flag, then j takes
      // "4". With nothing left, as in "-j 4", the next argument is used.
      const std::string value = k + 1 < arg.size() ? arg.substr(k + 1) : next_value(given);
      take(*option, given, &value);
      // The value has used up the remaining characters, so they must not be read as options.
      break;
    }
  }
  return parsed;
}

}  // namespace qvx

// The command line of qvx: one table of every option, and a parser for the
// usual forms: "--name value", "--name=value", "-j 4", "-j4", bundled flags
// ("-qf"), "-" as a file, and "--" to end the options.
#ifndef QUORVANTIX_TOOLS_QVX_OPTIONS_H_
#define QUORVANTIX_TOOLS_QVX_OPTIONS_H_

#include <map>
#include <set>
#include <string>
#include <vector>

namespace qvx {

// The commands an option applies to, as a set of bits.
enum CommandBit : unsigned {
  kEncryptCommand = 1,
  kDecryptCommand = 2,
  kVerifyCommand = 4,
  kInspectCommand = 8,
};

struct OptionSpec {
  const char* name;    // "--chunk-size"
  char short_name;     // 'j', or 0
  const char* value;   // "N", or nullptr for a flag
  unsigned commands;   // CommandBit set
};

// option_table lists every option of every command.
const std::vector<OptionSpec>& option_table();

// command_bit is the bit of "encrypt", "decrypt", "verify" or "inspect",
// and 0 for anything else.
unsigned command_bit(const std::string& command);

struct ParsedArgs {
  std::map<std::string, std::string> values;  // by long name; the last one given wins
  std::set<std::string> flags;                // long names of the flags given
  std::vector<std::string> operands;          // files, in order

  bool has(const std::string& name) const { return flags.count(name) || values.count(name); }
};

// parse_args reads the arguments after the command name. Throws qvx::Error
// (kUsage) for an unknown option, one another command takes, a flag given a
// value, a missing value, or a credential on the command line.
ParsedArgs parse_args(const std::string& command, const std::vector<std::string>& args);

}  // namespace qvx

#endif  // QUORVANTIX_TOOLS_QVX_OPTIONS_H_

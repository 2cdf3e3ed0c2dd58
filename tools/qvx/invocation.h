// What a command line asks for: the parsed options turned into the settings
// of a command, and its files.
#ifndef QUORVANTIX_TOOLS_QVX_INVOCATION_H_
#define QUORVANTIX_TOOLS_QVX_INVOCATION_H_

#include <string>
#include <vector>

#include "tools/qvx/commands.h"
#include "tools/qvx/options.h"

namespace qvx {

struct Invocation {
  Common common;
  EncryptOptions encrypt;
  std::vector<std::string> files;  // IN and OUT, or FILE
};

// invocation checks the values of |args| for |command| and gives the
// command's settings; -j defaults to the cores. Throws qvx::Error (kUsage).
Invocation invocation(const std::string& command, const ParsedArgs& args);

}  // namespace qvx

#endif  // QUORVANTIX_TOOLS_QVX_INVOCATION_H_

// The help texts of qvx. The man page (qvx.1) and the bash completion
// (qvx.bash) say the same in their own forms.
#ifndef QUORVANTIX_TOOLS_QVX_HELP_H_
#define QUORVANTIX_TOOLS_QVX_HELP_H_

#include <string>

namespace qvx {

// short_usage is what a bare "qvx" prints on stderr.
std::string short_usage();
// full_help is "qvx --help": the commands and the options they share.
std::string full_help();
// command_help is "qvx help CMD" and "qvx CMD --help".
std::string command_help(const std::string& command);

}  // namespace qvx

#endif  // QUORVANTIX_TOOLS_QVX_HELP_H_

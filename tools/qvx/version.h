// What `--version` says: this program's version, the library actually
// loaded (found by the address of one of its functions, so an older copy
// picked up by the loader shows), and the versions of its dependencies as
// loaded at run time, and the CPU engine tier the library chose here.
#ifndef QUORVANTIX_TOOLS_QVX_VERSION_H_
#define QUORVANTIX_TOOLS_QVX_VERSION_H_

#include <string>

namespace qvx {

// version_text is several lines, each ending in a newline.
std::string version_text();

}  // namespace qvx

#endif  // QUORVANTIX_TOOLS_QVX_VERSION_H_

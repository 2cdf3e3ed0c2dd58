/*
 * Turns core dumps off through two separate kernel settings.
 */
#include "tools/qvx/process.h"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace qvx {

void keep_keys_out_of_core_dumps() {
  // With the hard limit at 0 too, an unprivileged process cannot raise it again.
  const struct rlimit none = {0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace qvx

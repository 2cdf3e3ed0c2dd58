// The process-wide protections of a program that holds data keys.
#ifndef QUORVANTIX_TOOLS_QVX_PROCESS_H_
#define QUORVANTIX_TOOLS_QVX_PROCESS_H_

namespace qvx {

// keep_keys_out_of_core_dumps turns core dumps off for this process (both
// limits to 0, and not dumpable, which also keeps other processes of the
// same user from attaching to it), so no key reaches the disk through one.
void keep_keys_out_of_core_dumps();

}  // namespace qvx

#endif  // QUORVANTIX_TOOLS_QVX_PROCESS_H_

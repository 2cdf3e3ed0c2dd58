// The GPU class's header, from its own source file. Without a device only the
// exported host tables and the overlap check can be used.
#include <quorvantix/aes_gpu.h>
#include <quorvantix/ctr_gpu.h>

bool gpu_header_links() {
  // Te0[0] = (2·S[0], S[0], S[0], 3·S[0]) with S[0] = 0x63.
  unsigned char buffer[32];
  return Te0[0] == 0xc66363a5u && ossl_is_partially_overlapping(buffer, buffer + 8, 16) &&
         !ossl_is_partially_overlapping(buffer, buffer + 16, 16);
}
